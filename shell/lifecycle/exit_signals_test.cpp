// The exit signals reach the watcher's callback on its own thread.

#include "shell/lifecycle/exit_signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelm::shell::lifecycle {
namespace {

using namespace std::chrono_literals;

TEST(ExitSignals, EachExitSignalReachesTheCallbackOnTheWatchersThread) {
  ASSERT_TRUE(route_exit_signals());
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<int> seen;
  std::vector<std::thread::id> threads;
  auto watcher = watch_exit_signals([&](int s) {
    std::lock_guard lock(mutex);
    seen.push_back(s);
    threads.push_back(std::this_thread::get_id());
    arrived.notify_all();
  });
  ASSERT_TRUE(watcher);
  const std::vector<int> sent = {SIGTERM, SIGINT, SIGHUP};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // One at a time: the process lives on through each of them.
    ASSERT_EQ(::kill(::getpid(), sent[i]), 0);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, 10s, [&] { return seen.size() == i + 1; }));
  }
  EXPECT_EQ(seen, sent);
  for (const auto id : threads) EXPECT_NE(id, std::this_thread::get_id());
}

// What a process started by a library (not through the worker's launch,
// which resets its mask) inherits: no blocked exit signal, so SIGTERM still
// ends it.
TEST(ExitSignals, ProcessesStartedAfterRoutingCanStillBeTerminated) {
  ASSERT_TRUE(route_exit_signals());
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(out[1], 1);
    ::execl("/bin/grep", "grep", "^SigBlk:", "/proc/self/status", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(text, "SigBlk:\t0000000000000000\n");
}

TEST(ExitSignals, AStopRequestIsSeenByPollAndWait) {
  StopRequest stop;
  ASSERT_TRUE(stop.ok());
  EXPECT_FALSE(stop.requested());
  std::thread requester([&] { stop.request(); });
  stop.wait();
  requester.join();
  EXPECT_TRUE(stop.requested());
  stop.request();
  EXPECT_TRUE(stop.requested());
}

}  // namespace
}  // namespace zelm::shell::lifecycle
