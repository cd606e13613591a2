#include "supervisor/monitor.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "supervisor/supervisor.hpp"
#include "supervisor/threads.hpp"
#include "zelm/testing/supervisor_support.hpp"

namespace zelm::supervisor {
namespace {

using testing::child_processes;
using testing::log_files;
using testing::log_files_of;
using testing::read_file;
using testing::wait_for;
using testing::wait_for_state;
using testing::write_file;

constexpr std::uint64_t forever_ms = 600000;  // a restart delay no test waits out

using MonitorTest = testing::SupervisorFixture;

TEST_F(MonitorTest, AnUnexpectedExitSchedulesARestart) {
  struct Row {
    const char* name;
    const char* script;
    const char* text;
  };
  const Row rows[] = {
      {"exit status 3", "exit 3", "sidecar exited (code 3); restart 1/5 in 600000 ms"},
      {"exit status 0 is still a crash", "exit 0", "sidecar exited (code 0); restart 1/5 in 600000 ms"},
      {"killed by a signal", "kill -9 $$", "sidecar stopped by signal 9; restart 1/5 in 600000 ms"},
      {"ended by SIGTERM", "kill -TERM $$", "sidecar stopped by signal 15; restart 1/5 in 600000 ms"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto config = script_config(row.script);
    config.backoff_base_ms = forever_ms;
    config.backoff_max_ms = forever_ms;
    auto s = spawn_ok(config);
    ASSERT_TRUE(s);
    ASSERT_TRUE(wait_for(*s, [](const WorkerView& i) { return i.restarts == 1; }));
    auto status = s->control_status();
    EXPECT_EQ(status.state, State::starting);
    EXPECT_EQ(status.pid, std::nullopt);
    EXPECT_EQ(status.attempts, 1u);
    EXPECT_EQ(status.last_error, row.text);
    EXPECT_EQ(s->worker_view().status_token, std::nullopt);

    // A pause during the delay launches nothing and ends the monitor.
    s->pause(5000);
    status = s->control_status();
    EXPECT_EQ(status.state, State::paused);
    EXPECT_EQ(status.attempts, 1u);
    EXPECT_EQ(status.last_error, row.text);
    ASSERT_TRUE(wait_for_threads_ended(testing::kWait));
    EXPECT_EQ(s->control_status().attempts, 1u);
  }
}

TEST_F(MonitorTest, AKillDuringTheDelayLeavesDown) {
  auto config = script_config("exit 3");
  config.backoff_base_ms = forever_ms;
  auto s = spawn_ok(config);
  ASSERT_TRUE(s);
  ASSERT_TRUE(wait_for(*s, [](const WorkerView& i) { return i.restarts == 1; }));
  s->kill(5000);
  ASSERT_TRUE(wait_for_threads_ended(testing::kWait));
  const auto status = s->control_status();
  EXPECT_EQ(status.state, State::down);
  EXPECT_EQ(status.attempts, 1u);
  EXPECT_EQ(status.restarts, 1u);
}

TEST_F(MonitorTest, RepeatedCrashesRestartUntilTheBudgetIsSpent) {
  auto config = script_config("echo crash-$SIDECAR_CONTROL_STDIN; exit 3");
  config.backoff_base_ms = 1;
  config.backoff_max_ms = 4;
  auto s = spawn_ok(config);
  ASSERT_TRUE(s);
  ASSERT_TRUE(wait_for_state(*s, State::error));
  const auto status = s->control_status();
  EXPECT_EQ(status.restarts, 5u);
  EXPECT_EQ(status.attempts, 6u);
  EXPECT_EQ(status.pid, std::nullopt);
  EXPECT_EQ(status.last_error, "sidecar exited (code 3) after 5 restarts; giving up");
  ASSERT_TRUE(wait_for_threads_ended(testing::kWait));
  for (std::uint32_t n = 1; n <= 6; ++n) {
    SCOPED_TRACE(n);
    const auto logs = log_files_of(config.data_folder, n);
    ASSERT_EQ(logs.size(), 1u);
    const std::string log = read_file(logs[0]);
    EXPECT_TRUE(log.starts_with("=== ZELM sidecar launch " + std::to_string(n) + " pid=")) << log;
    EXPECT_TRUE(log.ends_with(" program=/bin/sh ===\ncrash-1\n")) << log;
  }
}

TEST_F(MonitorTest, ASuccessfulRestartDoesNotResetTheCount) {
  // Each launch crashes until the third, which stays up.
  const auto count = dir_.path() / "count";
  auto config = script_config(
      "n=$(cat \"$COUNT\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$COUNT\"; "
      "if [ $n -lt 3 ]; then exit 3; fi; echo RAVILO_STATUS_PORT=9; read line; exit 0");
  config.env["COUNT"] = count.string();
  config.backoff_base_ms = 1;
  auto s = spawn_ok(config);
  ASSERT_TRUE(s);
  ASSERT_TRUE(wait_for_state(*s, State::running));
  const auto status = s->control_status();
  EXPECT_EQ(status.attempts, 3u);
  EXPECT_EQ(status.restarts, 2u);
  EXPECT_EQ(status.last_error, "sidecar exited (code 3); restart 2/5 in 2 ms");
}

TEST_F(MonitorTest, ARunLongEnoughStartsTheBudgetAfresh) {
  auto config = script_config("exit 4");
  config.backoff_base_ms = 1;
  config.long_run_ms = 0;  // every run counts as long enough
  auto s = spawn_ok(config);
  ASSERT_TRUE(s);
  ASSERT_TRUE(wait_for(*s, [](const WorkerView& i) { return i.attempts >= 8; }));
  s->kill(0);
  const auto status = s->control_status();
  EXPECT_EQ(status.state, State::down);
  EXPECT_EQ(status.restarts, 1u);
  EXPECT_EQ(status.last_error, "sidecar exited (code 4); restart 1/5 in 1 ms");
}

TEST_F(MonitorTest, ARestartThatCannotLaunchUsesUpTheBudget) {
  // The worker removes its own executable, so every restart fails to launch.
  const auto program = dir_.path() / "worker.sh";
  write_file(program, "#!/bin/sh\nrm -f \"$0\"\nexit 3\n");
  ::chmod(program.c_str(), 0755);
  Config config;
  config.data_folder = dir_.path() / "data";
  config.program = program;
  config.backoff_base_ms = 400;
  config.backoff_max_ms = forever_ms;
  auto s = spawn_ok(config);
  ASSERT_TRUE(s);
  // Restart 1 (after 400 ms) fails and schedules restart 2 in 800 ms.
  ASSERT_TRUE(wait_for(*s, [](const WorkerView& i) { return i.restarts == 2; }));
  EXPECT_EQ(s->control_status().last_error,
            "sidecar failed to start: No such file or directory; restart 2/5 in 800 ms");
  EXPECT_EQ(s->control_status().state, State::starting);
  s->pause(0);
  ASSERT_TRUE(wait_for_threads_ended(testing::kWait));

  // The same to the end, quickly.
  write_file(program, "#!/bin/sh\nrm -f \"$0\"\nexit 3\n");
  ::chmod(program.c_str(), 0755);
  config.data_folder = dir_.path() / "data2";
  config.backoff_base_ms = 5;
  config.backoff_max_ms = 5;
  auto t = spawn_ok(config);
  ASSERT_TRUE(t);
  ASSERT_TRUE(wait_for_state(*t, State::error));
  const auto status = t->control_status();
  EXPECT_EQ(status.last_error, "sidecar failed to start after 5 restarts: No such file or directory");
  EXPECT_EQ(status.restarts, 5u);
  EXPECT_EQ(status.attempts, 1u);
  EXPECT_EQ(status.pid, std::nullopt);
  // Every failed try opened an empty log under launch number 2.
  const auto tries = log_files_of(config.data_folder, 2);
  EXPECT_EQ(tries.size(), 5u);
  for (const auto& f : tries) EXPECT_EQ(read_file(f), "");
}

// The first launch crashes; every later one announces a port and waits.
Config crash_once_config(testing::SupervisorFixture& fixture, Config config,
                         const std::filesystem::path& marker) {
  (void)fixture;
  config.args = {"-c",
                 "if [ ! -e \"$MARKER\" ]; then : > \"$MARKER\"; exit 3; fi; "
                 "echo RAVILO_STATUS_PORT=5555; read line; exit 0"};
  config.env["MARKER"] = marker.string();
  return config;
}

// The rule for a resume that meets a restart still pending: the resume wins.
// It launches at once and takes the launch sequence over; the earlier monitor
// ends without launching, so there is one process and one monitor.
TEST_F(MonitorTest, AResumeDuringTheRestartDelayReplacesThePendingRestart) {
  auto config = crash_once_config(*this, script_config(""), dir_.path() / "marker");
  config.backoff_base_ms = forever_ms;
  auto s = spawn_ok(config);
  ASSERT_TRUE(s);
  ASSERT_TRUE(wait_for(*s, [](const WorkerView& i) { return i.restarts == 1; }));
  ASSERT_EQ(s->control_status().state, State::starting);

  ASSERT_TRUE(s->resume().has_value());
  auto status = s->control_status();
  EXPECT_EQ(status.attempts, 2u);
  EXPECT_EQ(status.restarts, 0u);
  EXPECT_EQ(status.last_error, std::nullopt);
  ASSERT_TRUE(wait_for_state(*s, State::running));
  // The new monitor and the two readers remain: the old monitor has gone.
  ASSERT_TRUE(wait_for_threads_at_most(3, testing::kWait));
  EXPECT_EQ(child_processes().size(), 1u);
  s->kill(5000);
  ASSERT_TRUE(wait_for_threads_ended(testing::kWait));
  EXPECT_EQ(s->control_status().attempts, 2u);
  EXPECT_EQ(s->control_status().state, State::down);
}

// A pause or stop during the delay, undone by a resume before the monitor
// woke up to see it: the pending restart is still dropped. The delay is
// short, so a monitor that kept going would launch a second process well
// within the test's wait.
TEST_F(MonitorTest, AResumeRightAfterAPauseOrStopNeverYieldsTwoProcesses) {
  for (int round = 0; round < 10; ++round) {
    for (const bool stop : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "round " << round << (stop ? " kill" : " pause"));
      auto config =
          crash_once_config(*this, script_config(""),
                            dir_.path() / ("marker-" + std::to_string(round) + (stop ? "-kill" : "-pause")));
      config.data_folder = dir_.path() / "data";
      config.backoff_base_ms = 300;
      auto s = spawn_ok(config);
      ASSERT_TRUE(s);
      ASSERT_TRUE(wait_for(*s, [](const WorkerView& i) { return i.restarts == 1; }));
      if (stop) {
        s->kill(5000);
      } else {
        s->pause(5000);
      }
      ASSERT_TRUE(s->resume().has_value());
      ASSERT_TRUE(wait_for_state(*s, State::running));
      ASSERT_TRUE(wait_for_threads_at_most(3, testing::kWait));
      EXPECT_EQ(child_processes().size(), 1u);
      EXPECT_EQ(s->control_status().attempts, 2u);
      s->kill(5000);
      ASSERT_TRUE(wait_for_threads_ended(testing::kWait));
      EXPECT_EQ(s->control_status().attempts, 2u);
    }
  }
}

}  // namespace
}  // namespace zelm::supervisor
