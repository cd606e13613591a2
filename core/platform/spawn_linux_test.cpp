// A child started to end with us, end to end: started from a thread that ends at once, it goes on
// running; when the process that started it is killed, it ends too. A plain child outlives it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "zelm/testing/files.hpp"
#include "zelm/testing/helper_process.hpp"

namespace {

using namespace std::chrono_literals;
using zelm::testing::read_output;

// Readable once the process has ended, whoever its parent is.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
bool ends_within(int pidfd, std::chrono::milliseconds timeout) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

struct Runner {
  pid_t pid = -1;
  int in = -1;   // the child's standard input
  int out = -1;  // the child's standard output
  int err = -1;  // the runner's report
};

Runner start_runner(const char* mode) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<std::string> argv_text = {ZELM_SPAWN_RUNNER, mode, "/bin/cat"};
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  Runner r;
  const int rc = ::posix_spawn(&r.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) r.pid = -1;
  r.in = in[1];
  r.out = out[0];
  r.err = err[0];
  return r;
}

TEST(ProcessIdentity, StartIsTheBootAndTheTicksSinceBoot) {
  // Read here the plain way: the boot's id, and field 22 of the process's stat line.
  std::string boot = zelm::testing::read_file("/proc/sys/kernel/random/boot_id");
  while (!boot.empty() && boot.back() == '\n') boot.pop_back();
  const std::string stat = zelm::testing::read_file("/proc/self/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  auto identity = zelm::platform::sys::process_identity(::getpid());
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->start, boot + ":" + field);
}

TEST(SpawnEndingWithUs, TheChildOutlivesTheThreadThatStartedItButNotTheProcess) {
  for (const char* mode : {"tied", "plain"}) {
    SCOPED_TRACE(mode);
    const bool tied = std::string(mode) == "tied";
    Runner runner = start_runner(mode);
    ASSERT_GT(runner.pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string report;
    while (report.find('\n') == std::string::npos) {
      const std::string more = read_output(runner.err, 1, deadline);
      if (more.empty()) break;
      report += more;
    }
    ASSERT_FALSE(report.empty());
    const pid_t child = std::stoi(report);
    const int pidfd = open_pidfd(child);
    ASSERT_GE(pidfd, 0);

    // The thread that started it has ended; the child still answers.
    ASSERT_EQ(::write(runner.in, "ping\n", 5), 5);
    EXPECT_EQ(read_output(runner.out, 5, deadline), "ping\n");

    ASSERT_EQ(::kill(runner.pid, SIGKILL), 0);
    ASSERT_EQ(::waitpid(runner.pid, nullptr, 0), runner.pid);
    if (tied) {
      EXPECT_TRUE(ends_within(pidfd, 10s));
    } else {
      // It lives on and still answers; the test ends it.
      ASSERT_EQ(::write(runner.in, "pong\n", 5), 5);
      EXPECT_EQ(read_output(runner.out, 5, deadline), "pong\n");
      EXPECT_FALSE(ends_within(pidfd, 0ms));
      ::kill(child, SIGKILL);
      EXPECT_TRUE(ends_within(pidfd, 10s));
    }
    for (const int fd : {pidfd, runner.in, runner.out, runner.err}) ::close(fd);
  }
}

}  // namespace
