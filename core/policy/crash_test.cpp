// Kills a process that is saving policies at random moments and checks that
// policy.json is always one whole document: the last one saved or the one
// being saved, never empty, torn or mixed.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "platform/sys.hpp"
#include "policy/numbered_policy.hpp"
#include "policy/policy.hpp"
#include "zelm/testing/files.hpp"
#include "zelm/testing/temp_dir.hpp"

extern char** environ;

namespace zelm::policy {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Saver {
  pid_t pid = -1;
  int acks = -1;  // read end of the child's standard output
};

Saver start_saver(const fs::path& folder, std::uint64_t first) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const std::string program = ZELM_POLICY_SAVER;
  std::string folder_arg = folder.string();
  std::string first_arg = std::to_string(first);
  char* argv[] = {const_cast<char*>(program.c_str()), folder_arg.data(), first_arg.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return {};
  }
  return {pid, out[0]};
}

// Reads acknowledgement bytes until `wanted` arrived, the pipe closed or the
// deadline passed; returns how many arrived.
std::size_t read_acks(int fd, std::size_t wanted, Clock::time_point deadline) {
  std::size_t got = 0;
  char buf[256];
  while (got < wanted) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const auto n = platform::sys::read_some(fd, {buf, std::min(sizeof buf, wanted - got)});
    if (!n || *n == 0) break;
    got += *n;
  }
  return got;
}

std::string document(std::uint64_t n) { return policy_file_text(testing::numbered_policy(n)).value(); }

TEST(CrashDuringSave, PolicyJsonIsAlwaysTheOldOrTheNewWholeDocument) {
  const zelm::testing::TempDir temp("zelm-policy-crash");
  const fs::path& folder = temp.path();
  const fs::path policy = folder / "policy.json";

  const auto seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);

  constexpr int kills = 200;
  const auto give_up = Clock::now() + std::chrono::minutes(3);
  std::uint64_t next = 1;  // number of the next document a saver writes
  int caught_in_flight = 0;
  for (int round = 0; round < kills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_LT(Clock::now(), give_up) << "the crash test ran out of time";
    const Saver saver = start_saver(folder, next);
    ASSERT_GT(saver.pid, 0);
    // Wait until the child has finished one to three saves...
    const std::size_t wanted = 1 + random() % 3;
    const std::size_t seen = read_acks(saver.acks, wanted, Clock::now() + std::chrono::seconds(30));
    // ...then let it run on for up to a few saves' time before the kill, so
    // kills land in every step of a save.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    ::kill(saver.pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(saver.pid, &status, 0), saver.pid);
    const std::size_t acked = seen + read_acks(saver.acks, SIZE_MAX, Clock::now() + std::chrono::seconds(5));
    ::close(saver.acks);
    ASSERT_EQ(seen, wanted) << "the saver stopped before saving";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "saver status " << status;

    // Documents next .. next+acked-1 were saved; next+acked may have been
    // renamed into place just before the kill.
    const std::uint64_t last_saved = next + acked - 1;
    const std::string on_disk = zelm::testing::read_file(policy);
    if (on_disk == document(last_saved + 1)) {
      ++caught_in_flight;
    } else {
      ASSERT_EQ(on_disk, document(last_saved)) << "policy.json is neither the previous nor the new document";
    }
    // It also reads as the record that was saved.
    const auto read = read_policy(folder);
    ASSERT_TRUE(read.has_value() && read->has_value());
    next = last_saved + 2;  // never reuse the number that was in flight
  }
  RecordProperty("kills", kills);
  RecordProperty("renamed_before_ack", caught_in_flight);
}

}  // namespace
}  // namespace zelm::policy
