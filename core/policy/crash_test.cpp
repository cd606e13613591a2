// Kills a process that is saving policies at random moments and checks that
// policy.json is always one whole document: the last one saved or the one
// being saved, never empty, torn or mixed.

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "policy/policy.hpp"
#include "zelm/testing/files.hpp"
#include "zelm/testing/helper_process.hpp"
#include "zelm/testing/numbered_policy.hpp"
#include "zelm/testing/temp_dir.hpp"

namespace zelm::policy {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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
    const auto saver =
        zelm::testing::start_helper({ZELM_POLICY_SAVER, folder.string(), std::to_string(next)});
    ASSERT_GT(saver.pid, 0);
    // Wait until the child has finished one to three saves...
    const std::size_t wanted = 1 + random() % 3;
    const std::size_t seen =
        zelm::testing::read_output(saver.out, wanted, Clock::now() + std::chrono::seconds(30)).size();
    // ...then let it run on for up to a few saves' time before the kill, so
    // kills land in every step of a save.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    ::kill(saver.pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(saver.pid, &status, 0), saver.pid);
    const std::size_t acked =
        seen + zelm::testing::read_output(saver.out, SIZE_MAX, Clock::now() + std::chrono::seconds(5)).size();
    ::close(saver.out);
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

  // The next save clears away the temporary files the killed savers left.
  ASSERT_TRUE(write_policy(folder, testing::numbered_policy(next)).has_value());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with("policy.json.tmp-"))
      left.push_back(entry.path().filename());
  }
  EXPECT_EQ(left, std::vector<std::string>{});
}

}  // namespace
}  // namespace zelm::policy
