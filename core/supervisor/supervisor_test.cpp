/*
 * Exercises the supervisor end to end with small /bin/sh scripts as workers, built through the
 * fixture's script_config and spawn_ok. A script chooses the worker's behaviour: it announces a
 * port, answers or ignores "shutdown", exits with a code, or prints its environment or descriptors
 * into a file or its launch log, which the test then reads back. Tests check the state, counters
 * and last error from control_status, the port and token from worker_view, and the launch logs on
 * disk. Tests that read a log or count threads first wait until the output readers have ended, so
 * every line has been written.
 */
#include "supervisor/supervisor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "paths/paths.hpp"
#include "supervisor/record.hpp"
#include "supervisor/threads.hpp"
#include "zelm/testing/env_guard.hpp"
#include "zelm/testing/modes.hpp"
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

// Announces a port, then waits for "shutdown" on its input.
constexpr const char* polite_worker =
    "echo RAVILO_STATUS_PORT=4321; echo on-stderr >&2; read line; echo \"got:$line\"; exit 0";
// Announces a port and never exits by itself.
constexpr const char* stubborn_worker = "echo RAVILO_STATUS_PORT=4321; read line; exec sleep 1000";

// Splits on '\n'. A trailing newline adds no empty last element, and empty text gives none. For
// example, "a\nb\n" gives {"a","b"} and "a\n\nb" gives {"a","","b"}.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// Accepts exactly 64 characters of lowercase hexadecimal. Uppercase letters or any other length
// fail.
bool is_token(const std::string& t) {
  return t.size() == 64 && std::all_of(t.begin(), t.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

using SupervisorTest = testing::SupervisorFixture;

// The script first copies the token it was given into a file, so the test can compare what the
// worker received with what the supervisor reports.
TEST_F(SupervisorTest, SpawnRunsTheWorkerRecordsItsPortAndStopsIt) {
  auto config =
      script_config(std::string("printf '%s' \"$SIDECAR_STATUS_TOKEN\" > \"$TOKEN_FILE\"; ") + polite_worker);
  config.env["TOKEN_FILE"] = (dir_.path() / "token").string();
  auto s = spawn_ok(config);
  ASSERT_TRUE(s);
  ASSERT_TRUE(wait_for_state(*s, State::running));

  const auto running = s->control_status();
  EXPECT_EQ(running.id, s->id());
  EXPECT_EQ(running.state, State::running);
  EXPECT_EQ(running.restarts, 0u);
  EXPECT_EQ(running.attempts, 1u);
  ASSERT_TRUE(running.pid.has_value());
  EXPECT_EQ(running.last_error, std::nullopt);
  // One launch writes exactly one log, numbered 1 after the supervisor's counter value.
  const auto logs = log_files(config.data_folder);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(running.log_path, paths::display(logs[0]));
  EXPECT_TRUE(std::regex_match(logs[0].filename().string(), std::regex("sidecar-[0-9]+-1\\.log")));

  const auto view = s->worker_view();
  EXPECT_EQ(view.status_port, 4321);
  ASSERT_TRUE(view.status_token.has_value());
  EXPECT_TRUE(is_token(*view.status_token));
  EXPECT_EQ(read_file(dir_.path() / "token"), *view.status_token);

  // The polite worker exits on the shutdown line within the grace period, so its "got:shutdown"
  // echo appears in the log.
  s->kill(5000);
  const auto down = s->control_status();
  EXPECT_EQ(down.state, State::down);
  EXPECT_EQ(down.pid, std::nullopt);
  EXPECT_EQ(down.restarts, 0u);
  EXPECT_EQ(down.last_error, std::nullopt);
  EXPECT_EQ(down.log_path, running.log_path);
  EXPECT_EQ(s->worker_view().status_port, std::nullopt);
  EXPECT_EQ(s->worker_view().status_token, std::nullopt);

  // The readers have drained everything once the threads are gone.
  ASSERT_TRUE(wait_for_threads_ended(testing::kWait));
  const auto lines = lines_of(read_file(logs[0]));
  ASSERT_FALSE(lines.empty());
  // The supervisor writes this header itself, before any worker output. The program is /bin/sh
  // because the fixture runs the script through it.
  EXPECT_EQ(lines[0],
            "=== ZELM sidecar launch 1 pid=" + std::to_string(*running.pid) + " program=/bin/sh ===");
  // Standard output and standard error have separate reader threads, so the order between their
  // lines is not fixed; hence a multiset.
  const std::multiset<std::string> rest(lines.begin() + 1, lines.end());
  EXPECT_EQ(rest, (std::multiset<std::string>{"RAVILO_STATUS_PORT=4321", "on-stderr", "got:shutdown"}));
}

// Keys keep a fixed order, and absent optionals are written as null rather than left out.
TEST_F(SupervisorTest, ControlStatusJsonHasEveryKeyInOrder) {
  ControlStatus status;
  status.id = "sidecar-7";
  status.state = State::error;
  status.restarts = 5;
  status.attempts = 6;
  EXPECT_EQ(
      status.to_json().dump(),
      R"({"id":"sidecar-7","state":"ERROR","restarts":5,"attempts":6,"pid":null,"lastError":null,"logPath":null})");
  status.state = State::running;
  status.pid = 4242;
  status.last_error = "x";
  status.log_path = "/d/logs/sidecar-1-1.log";
  EXPECT_EQ(
      status.to_json().dump(),
      R"({"id":"sidecar-7","state":"RUNNING","restarts":5,"attempts":6,"pid":4242,"lastError":"x","logPath":"/d/logs/sidecar-1-1.log"})");
}

TEST_F(SupervisorTest, StateNamesAndErrorCodes) {
  EXPECT_EQ(status::lifecycle_name(State::starting), "STARTING");
  EXPECT_EQ(status::lifecycle_name(State::running), "RUNNING");
  EXPECT_EQ(status::lifecycle_name(State::paused), "PAUSED");
  EXPECT_EQ(status::lifecycle_name(State::down), "DOWN");
  EXPECT_EQ(status::lifecycle_name(State::error), "ERROR");
  EXPECT_EQ((SpawnError{policy::RefusalKind::policy_disabled, ""}.code()), "POLICY_DISABLED");
  EXPECT_EQ((SpawnError{policy::RefusalKind::outside_active_hours, ""}.code()), "OUTSIDE_ACTIVE_HOURS");
  EXPECT_EQ((SpawnError{policy::RefusalKind::not_idle, ""}.code()), "NOT_IDLE");
  EXPECT_EQ((SpawnError{LaunchFailure::data_dir, ""}.code()), "DATA_DIR");
  EXPECT_EQ((SpawnError{LaunchFailure::spawn_failed, ""}.code()), "SPAWN_FAILED");
}

// A gate refusal happens before a handle is taken, so it uses no number. A missing program is
// still a launch attempt, so it takes first + 1 and b gets first + 2.
TEST_F(SupervisorTest, HandlesTakeTheCounterOnlyWhenALaunchIsAttempted) {
  const std::uint64_t first = NEXT_ID.load();

  auto a = spawn_ok(script_config(polite_worker));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id(), "sidecar-" + std::to_string(first));

  auto refused = script_config(polite_worker);
  refused.policy = policy::Policy{};  // contribution disabled
  ASSERT_FALSE(Supervisor::spawn(refused).has_value());

  auto missing = script_config(polite_worker);
  missing.program = dir_.path() / "no-such-worker";
  ASSERT_FALSE(Supervisor::spawn(missing).has_value());

  auto b = spawn_ok(script_config(polite_worker));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->id(), "sidecar-" + std::to_string(first + 2));
}

// The moment is fixed at 08:00 (minute 480) on day 1, which is outside 09:00 to 17:00. An idle
// reading of 299999 ms counts as 4 whole minutes against the 5 required, and an unknown reading is
// its own refusal.
TEST_F(SupervisorTest, TheGateRefusesBeforeAnythingHappens) {
  policy::Policy disabled;
  policy::Policy outside;
  outside.enabled = true;
  outside.active_hours = policy::ActiveHours{"09:00", "17:00", std::nullopt};
  policy::Policy not_idle;
  not_idle.enabled = true;
  not_idle.idle_only_minutes = 5;
  struct Row {
    const char* name;
    policy::Policy policy;
    policy::IdleReading idle;
    SpawnError error;
  };
  const Row rows[] = {
      {"disabled",
       disabled,
       std::nullopt,
       {policy::RefusalKind::policy_disabled, "contribution is disabled in policy.json"}},
      {"outside the window",
       outside,
       std::nullopt,
       {policy::RefusalKind::outside_active_hours, "outside the active-hours window in policy.json"}},
      {"not idle",
       not_idle,
       299999,
       {policy::RefusalKind::not_idle, "machine idle for 4 min; policy requires 5 min"}},
      {"idle unknown",
       not_idle,
       std::nullopt,
       {policy::RefusalKind::not_idle, "cannot determine machine idle time; policy requires 5 min idle"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::uint64_t before = NEXT_ID.load();
    auto config = script_config(polite_worker);
    config.policy = row.policy;
    config.moment_override = policy::LocalMoment{8 * 60, 1};
    config.idle_source = policy::FixedIdle{row.idle};
    auto s = Supervisor::spawn(config);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), row.error);
    // A refusal leaves the id counter unchanged and creates no data folder, so the gate runs
    // before both.
    EXPECT_EQ(NEXT_ID.load(), before);
    EXPECT_FALSE(std::filesystem::exists(config.data_folder));
  }
}

// 08:00 on day 1 lies inside 07:00 to 09:00 on day {1}. Exactly 300000 ms of idle time meets the
// 5-minute rule, so the boundary is allowed. The second spawn has no policy at all.
TEST_F(SupervisorTest, NoPolicyAndAnAllowingPolicyBothLaunch) {
  policy::Policy allowing;
  allowing.enabled = true;
  allowing.active_hours = policy::ActiveHours{"07:00", "09:00", std::vector<std::uint8_t>{1}};
  allowing.idle_only_minutes = 5;
  auto config = script_config(polite_worker);
  config.policy = allowing;
  config.moment_override = policy::LocalMoment{8 * 60, 1};
  config.idle_source = policy::FixedIdle{300000};
  ASSERT_TRUE(spawn_ok(config));
  ASSERT_TRUE(spawn_ok(script_config(polite_worker)));
}

// A path below a regular file cannot be created. The expected text is taken from
// paths::ensure_layout's own error, so the test follows its wording.
TEST_F(SupervisorTest, ALayoutFailureIsADataDirError) {
  write_file(dir_.path() / "file", "not a folder");
  auto config = script_config(polite_worker);
  config.data_folder = dir_.path() / "file" / "data";
  const auto expected = paths::ensure_layout(config.data_folder);
  ASSERT_FALSE(expected.has_value());
  auto s = Supervisor::spawn(config);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(),
            (SpawnError{LaunchFailure::data_dir, "cannot create data dir: " + expected.error().message}));
}

// Each row gets its own data folder named after the row, so each failed launch leaves exactly one
// log under launch number 1, and that log stays empty.
TEST_F(SupervisorTest, ALaunchFailureLeavesOnlyAnEmptyLog) {
  struct Row {
    const char* name;
    std::function<void(Config&)> change;
    std::string message;
    std::size_t logs;
  };
  const Row rows[] = {
      {"missing executable", [&](Config& c) { c.program = dir_.path() / "no-such-worker"; },
       "cannot start sidecar: No such file or directory", 1},
      {"not executable",
       [&](Config& c) {
         // The file is only written, never made executable, which is why the row expects
         // "Permission denied".
         write_file(dir_.path() / "plain", "#!/bin/sh\n");
         c.program = dir_.path() / "plain";
       },
       "cannot start sidecar: Permission denied", 1},
      {"no random source", [&](Config& c) { c.random_source = dir_.path() / "no-random"; },
       "cannot start sidecar: cannot read " + (dir_.path() / "no-random").string() +
           ": No such file or directory",
       1},
      {"missing working folder", [&](Config& c) { c.working_dir = dir_.path() / "no-such-folder"; },
       "cannot start sidecar: No such file or directory", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto config = script_config(polite_worker);
    config.data_folder = dir_.path() / row.name;
    row.change(config);
    auto s = Supervisor::spawn(config);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), (SpawnError{LaunchFailure::spawn_failed, row.message}));
    // A failed launch must leave no child process behind.
    EXPECT_TRUE(child_processes().empty());
    const auto logs = log_files_of(config.data_folder, 1);
    ASSERT_EQ(logs.size(), row.logs);
    EXPECT_EQ(read_file(logs[0]), "");
  }
}

// The first launch records its environment, creates the .once marker and exits with code 3. The
// automatic restart, quickened by backoff_base_ms = 1, and a later pause and resume give three
// launches and three lines.
TEST_F(SupervisorTest, TheWorkerGetsItsEnvironmentAndOnlyLaunchOneTheEnrolmentToken) {
  const auto out = dir_.path() / "env.txt";
  auto config = script_config(
      "printf 'enroll=%s key=%s stdin=%s home=%s path=%s token=%s\\n' \"${ENROLL_TOKEN-unset}\" "
      "\"$DEVICE_KEY_PATH\" \"$SIDECAR_CONTROL_STDIN\" \"$HOME\" \"${PATH:+set}\" \"$SIDECAR_STATUS_TOKEN\" "
      ">> "
      "\"$OUT\"; "
      "if [ ! -e \"$OUT.once\" ]; then : > \"$OUT.once\"; exit 3; fi; " +
      std::string(polite_worker));
  config.backoff_base_ms = 1;
  config.env = {{"OUT", out.string()},
                {"ENROLL_TOKEN", "enrol-secret"},
                {"DEVICE_KEY_PATH", "/elsewhere/device-key.json"},
                {"HOME", "/home/from-page"}};
  auto s = spawn_ok(config);
  ASSERT_TRUE(s);
  // Launch 1 exits, launch 2 is the automatic restart.
  ASSERT_TRUE(wait_for(*s, [](const WorkerView& i) { return i.attempts == 2 && i.state == State::running; }));
  s->pause(5000);
  ASSERT_TRUE(s->resume().has_value());
  ASSERT_TRUE(wait_for(*s, [](const WorkerView& i) { return i.attempts == 3 && i.state == State::running; }));
  s->kill(5000);

  const auto lines = lines_of(read_file(out));
  ASSERT_EQ(lines.size(), 3u);
  // DEVICE_KEY_PATH always points into the data folder, whatever the configuration says. HOME is
  // kept from the configuration.
  const std::string key = paths::display(config.data_folder / "device-key.json");
  std::set<std::string> tokens;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i + 1);
    const auto at = lines[i].find(" token=");
    ASSERT_NE(at, std::string::npos);
    const std::string token = lines[i].substr(at + 7);
    EXPECT_TRUE(is_token(token)) << token;
    tokens.insert(token);
    // "${ENROLL_TOKEN-unset}" prints "unset" when the variable is absent, so only launch 1
    // receives the enrolment token.
    const std::string enroll = i == 0 ? "enrol-secret" : "unset";
    EXPECT_EQ(lines[i].substr(0, at),
              "enroll=" + enroll + " key=" + key + " stdin=1 home=/home/from-page path=set");
  }
  // Each launch gets a fresh token, so three launches give three distinct values.
  EXPECT_EQ(tokens.size(), 3u);
}

// The mixed-case Ld_Audit shows that names are filtered without regard to case. The PATH given in
// the configuration is dropped in favour of this process's own PATH.
TEST_F(SupervisorTest, HooksInTheBaseEnvironmentNeverReachTheWorkerWhichKeepsOurOwn) {
  // The command refuses these names; a configuration that carries them anyway launches without them.
  const auto out = dir_.path() / "env.txt";
  auto config = script_config(std::string("env > \"$OUT\"; ") + polite_worker);
  config.env = {{"OUT", out.string()},
                {"LD_PRELOAD", "/nonexistent/hook.so"},
                {"PYTHONPATH", "/nonexistent/python"},
                {"PATH", "/nonexistent/bin"},
                {"Ld_Audit", "/nonexistent/audit.so"},
                {"KEPT", "yes"}};
  auto s = spawn_ok(config);
  ASSERT_TRUE(s);
  ASSERT_TRUE(wait_for_state(*s, State::running));
  s->kill(5000);

  std::set<std::string> names;
  std::string path;
  for (const auto& line : lines_of(read_file(out))) {
    const std::string name = line.substr(0, line.find('='));
    names.insert(name);
    // Takes what follows "PATH=", which is five characters.
    if (name == "PATH") path = line.substr(5);
  }
  EXPECT_FALSE(names.contains("LD_PRELOAD"));
  EXPECT_FALSE(names.contains("PYTHONPATH"));
  EXPECT_FALSE(names.contains("Ld_Audit"));
  EXPECT_TRUE(names.contains("KEPT"));
  // Our own environment is the worker's, unchanged.
  const char* own_path = std::getenv("PATH");
  ASSERT_NE(own_path, nullptr);
  EXPECT_EQ(path, own_path);
}

// Runs under both a permissive and a common umask. entries_not_owner_only lists entries whose mode
// allows others, so an empty map means every entry is owner-only.
TEST_F(SupervisorTest, TheDataFolderAndTheLaunchLogsAreOwnerOnlyWhateverTheUmask) {
  for (const mode_t mask : {000, 022}) {
    SCOPED_TRACE(mask);
    zelm::testing::UmaskGuard umask(mask);
    auto config = script_config(polite_worker);
    config.data_folder = dir_.path() / ("data-" + std::to_string(mask));
    auto s = spawn_ok(config);
    ASSERT_TRUE(s);
    ASSERT_TRUE(wait_for_state(*s, State::running));
    s->kill(5000);
    ASSERT_EQ(log_files(config.data_folder).size(), 1u);
    EXPECT_EQ(zelm::testing::entries_not_owner_only(config.data_folder), (std::map<std::string, int>{}));
  }
}

// first stays running while the lister launches and second has already been killed, so the pipes
// of both a live worker and a finished one are covered.
TEST_F(SupervisorTest, TheWorkerInheritsOnlyItsThreePipes) {
  // A descriptor this process opened without close-on-exec, and the pipes of
  // other running workers, must all stay out of a new worker.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  auto first = spawn_ok(script_config(polite_worker));
  auto second = spawn_ok(script_config(polite_worker));
  ASSERT_TRUE(first && second);
  second->kill(5000);

  auto config = script_config("ls /proc/$$/fd; echo RAVILO_STATUS_PORT=1; read line; exit 0");
  config.data_folder = dir_.path() / "lister";
  auto lister = spawn_ok(config);
  ASSERT_TRUE(lister);
  ASSERT_TRUE(wait_for_state(*lister, State::running));
  lister->kill(5000);
  first->kill(5000);
  ::close(leaky);
  ASSERT_TRUE(wait_for_threads_ended(testing::kWait));

  const auto logs = log_files(config.data_folder);
  ASSERT_EQ(logs.size(), 1u);
  auto lines = lines_of(read_file(logs[0]));
  ASSERT_GE(lines.size(), 2u);
  // Drops the header line and the final port announcement, leaving only the descriptor numbers
  // that ls printed for the shell.
  const std::set<std::string> fds(lines.begin() + 1, lines.end() - 1);
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
}

// The rows cover a worker that exits on "shutdown" and one that ignores it, each with a grace of
// zero or more. Either way kill ends in "DOWN" with no children left. No row waits for "RUNNING",
// so kill may arrive while the worker is still starting.
TEST_F(SupervisorTest, KillEndsTheWorkerWithinOrAfterTheGrace) {
  struct Row {
    const char* name;
    const char* script;
    std::uint64_t grace;
  };
  const Row rows[] = {
      {"exits on shutdown", polite_worker, 5000},
      {"exits on shutdown, no grace", "read line; exit 0", 0},
      {"ignores shutdown, no grace", stubborn_worker, 0},
      {"ignores shutdown, short grace", stubborn_worker, 200},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = spawn_ok(script_config(row.script));
    ASSERT_TRUE(s);
    s->kill(row.grace);
    const auto status = s->control_status();
    EXPECT_EQ(status.state, State::down);
    EXPECT_EQ(status.pid, std::nullopt);
    EXPECT_EQ(status.restarts, 0u);
    EXPECT_EQ(status.attempts, 1u);
    EXPECT_EQ(status.last_error, std::nullopt);
    EXPECT_TRUE(testing::wait_no_children(testing::kWait));
  }
}

TEST_F(SupervisorTest, PauseThenResumeStartsAFreshProcess) {
  auto s = spawn_ok(script_config(stubborn_worker));
  ASSERT_TRUE(s);
  ASSERT_TRUE(wait_for_state(*s, State::running));
  // The stubborn worker ignores "shutdown", so the 100 ms grace ends with SIGKILL.
  s->pause(100);
  auto status = s->control_status();
  EXPECT_EQ(status.state, State::paused);
  EXPECT_EQ(status.pid, std::nullopt);
  EXPECT_EQ(status.attempts, 1u);
  EXPECT_EQ(status.last_error, std::nullopt);

  ASSERT_TRUE(s->resume().has_value());
  status = s->control_status();
  // The new worker may have announced its port already.
  EXPECT_TRUE(status.state == State::starting || status.state == State::running)
      << status::lifecycle_name(status.state);
  // resume counts as a new attempt but not as a restart; restarts stays at 0.
  EXPECT_EQ(status.attempts, 2u);
  EXPECT_EQ(status.restarts, 0u);
  EXPECT_TRUE(status.pid.has_value());
  ASSERT_TRUE(wait_for_state(*s, State::running));
  EXPECT_EQ(log_files(s->config().data_folder).size(), 2u);
  // The fresh process writes its own log under launch number 2.
  EXPECT_EQ(log_files_of(s->config().data_folder, 2).size(), 1u);
}

TEST_F(SupervisorTest, ResumeWhileAProcessIsRecordedLaunchesNothing) {
  auto s = spawn_ok(script_config(polite_worker));
  ASSERT_TRUE(s);
  ASSERT_TRUE(wait_for_state(*s, State::running));
  const auto before = s->control_status();
  ASSERT_TRUE(s->resume().has_value());
  // With a process recorded, resume changes nothing and starts no second child.
  EXPECT_EQ(s->control_status(), before);
  EXPECT_EQ(child_processes().size(), 1u);
}

TEST_F(SupervisorTest, PauseAndKillWithoutAProcessSettleAtOnce) {
  // The worker exits with code 3 and max_restarts is 0, so the monitor gives up at once and moves
  // to "ERROR".
  auto config = script_config("exit 3");
  config.max_restarts = 0;
  auto s = spawn_ok(config);
  ASSERT_TRUE(s);
  ASSERT_TRUE(wait_for_state(*s, State::error));
  EXPECT_EQ(s->control_status().last_error, "sidecar exited (code 3) after 0 restarts; giving up");

  // With no process to stop, pause and kill change the state at once. The attempt count and the
  // last error survive every transition.
  s->pause(5000);
  EXPECT_EQ(s->control_status().state, State::paused);
  s->kill(5000);
  EXPECT_EQ(s->control_status().state, State::down);
  s->pause(5000);
  EXPECT_EQ(s->control_status().state, State::paused);
  EXPECT_EQ(s->control_status().attempts, 1u);
  EXPECT_EQ(s->control_status().last_error, "sidecar exited (code 3) after 0 restarts; giving up");
}

TEST_F(SupervisorTest, WaitForPidGone) {
  auto s = spawn_ok(script_config(polite_worker));
  ASSERT_TRUE(s);
  // Even a zero wait returns false while the process is recorded.
  EXPECT_FALSE(s->wait_for_pid_gone(0));
  EXPECT_FALSE(s->wait_for_pid_gone(20));
  s->kill(5000);
  EXPECT_TRUE(s->wait_for_pid_gone(0));
}

// The program is the script file itself with no arguments, so deleting it after kill makes the
// next launch fail.
TEST_F(SupervisorTest, AResumeWhoseLaunchFailsLeavesError) {
  const auto program = dir_.path() / "worker.sh";
  write_file(program, std::string("#!/bin/sh\n") + polite_worker + "\n");
  ::chmod(program.c_str(), 0755);
  auto config = script_config("");
  config.program = program;
  config.args.clear();
  auto s = spawn_ok(config);
  ASSERT_TRUE(s);
  s->kill(5000);
  std::filesystem::remove(program);

  auto resumed = s->resume();
  ASSERT_FALSE(resumed.has_value());
  EXPECT_EQ(resumed.error(),
            (SpawnError{LaunchFailure::spawn_failed, "cannot start sidecar: No such file or directory"}));
  const auto status = s->control_status();
  EXPECT_EQ(status.state, State::error);
  EXPECT_EQ(status.last_error, "cannot start sidecar: No such file or directory");
  EXPECT_EQ(status.pid, std::nullopt);
  // The failed launch leaves attempts at 1, yet its log takes the next launch number, 2.
  EXPECT_EQ(status.attempts, 1u);
  // The failed try left its own empty log under the next launch number.
  const auto logs = log_files_of(config.data_folder, 2);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(read_file(logs[0]), "");
}

using zelm::testing::ScopedTimeZone;

// The gate reads the local clock at every evaluation: moving the time zone
// far enough turns an allowed window into a refusal.

TEST_F(SupervisorTest, AResumeRefusedByTheGateKeepsTheStateAndRecordsWhy) {
  ScopedTimeZone utc("UTC0");
  const auto now = policy::local_moment();
  // Wraps minutes into 0..1439 before formatting. For example, 1430 + 120 = 1550 becomes 110,
  // which is "01:50", and -5 becomes 1435, which is "23:55".
  const auto hhmm = [](int minutes) {
    minutes = ((minutes % 1440) + 1440) % 1440;
    char text[6];
    std::snprintf(text, sizeof text, "%02d:%02d", minutes / 60, minutes % 60);
    return std::string(text);
  };
  policy::Policy window;
  window.enabled = true;
  // The window runs from five minutes ago to two hours ahead, so the first spawn is allowed.
  window.active_hours =
      policy::ActiveHours{hhmm(now.minute_of_day - 5), hhmm(now.minute_of_day + 120), std::nullopt};
  auto config = script_config(polite_worker);
  config.policy = window;
  auto s = spawn_ok(config);
  ASSERT_TRUE(s);
  s->kill(5000);
  ASSERT_TRUE(wait_for_threads_ended(testing::kWait));  // nothing reads the environment now

  // In POSIX TZ notation "ZONE-6" is six hours east of UTC. Local time moves 360 minutes forward,
  // past the 125-minute window.
  utc.set("ZONE-6");  // six hours ahead of the window
  auto resumed = s->resume();
  ASSERT_FALSE(resumed.has_value());
  EXPECT_EQ(resumed.error(), (SpawnError{policy::RefusalKind::outside_active_hours,
                                         "outside the active-hours window in policy.json"}));
  const auto status = s->control_status();
  // A refused resume keeps "DOWN" and records the gate's message as the last error.
  EXPECT_EQ(status.state, State::down);
  EXPECT_EQ(status.last_error, "outside the active-hours window in policy.json");
  EXPECT_EQ(status.attempts, 1u);
}

TEST_F(SupervisorTest, ALaterPortAnnouncementReplacesTheEarlierOne) {
  // The worker goes on to its second announcement once a line arrives through a FIFO.
  const auto go = dir_.path() / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  // The second announcement has leading spaces, a plus sign and a trailing carriage return, yet it
  // is still read as port 2222.
  auto s = spawn_ok(script_config("echo RAVILO_STATUS_PORT=1111; read line < '" + go.string() +
                                  "'; echo '  RAVILO_STATUS_PORT=+2222\r'; read line; exit 0"));
  ASSERT_TRUE(s);
  ASSERT_TRUE(wait_for(*s, [](const WorkerView& i) { return i.status_port == 1111; }));
  EXPECT_EQ(s->control_status().state, State::running);
  {
    auto fifo = platform::sys::open(go, O_WRONLY);
    ASSERT_TRUE(fifo.has_value());
    ASSERT_TRUE(platform::sys::write_all(fifo->get(), "next\n").has_value());
  }
  ASSERT_TRUE(wait_for(*s, [](const WorkerView& i) { return i.status_port == 2222; }));
}

TEST_F(SupervisorTest, MalformedAnnouncementsLeaveTheWorkerStarting) {
  // The lines are port 0, a lowercase name, a negative port, a port above 65535, and text before
  // the name. None of them is taken as an announcement.
  auto s = spawn_ok(script_config(
      "echo RAVILO_STATUS_PORT=0; echo ravilo_status_port=80; echo RAVILO_STATUS_PORT=-1; "
      "echo RAVILO_STATUS_PORT=65536; echo x RAVILO_STATUS_PORT=80; exec 1>&-; read line; exit 0"));
  ASSERT_TRUE(s);
  // The worker closed its output: once that reader has ended, every line was seen.
  ASSERT_TRUE(wait_for_threads_at_most(2, testing::kWait));
  EXPECT_EQ(s->control_status().state, State::starting);
  EXPECT_EQ(s->worker_view().status_port, std::nullopt);
  // Six lines: the header plus the five rejected lines, all logged.
  EXPECT_EQ(lines_of(read_file(*log_files(s->config().data_folder).begin())).size(), 6u);
}

TEST_F(SupervisorTest, InvalidUtf8EndsTheOutputReader) {
  // The \377 byte makes that line invalid UTF-8. The reader stops there, so the port line after it
  // is never read.
  auto s = spawn_ok(script_config(
      "printf 'before\\nbad\\377\\nRAVILO_STATUS_PORT=4000\\n'; echo err-line >&2; read line; exit 0"));
  ASSERT_TRUE(s);
  // Monitor and standard-error reader remain; the standard-output reader ended.
  ASSERT_TRUE(wait_for_threads_at_most(2, testing::kWait));
  EXPECT_EQ(s->control_status().state, State::starting);
  EXPECT_EQ(s->worker_view().status_port, std::nullopt);
  s->kill(5000);
  ASSERT_TRUE(wait_for_threads_ended(testing::kWait));
  const auto lines = lines_of(read_file(*log_files(s->config().data_folder).begin()));
  ASSERT_EQ(lines.size(), 3u);
  // Neither the invalid line nor anything after it reaches the log. Only "before" and the
  // standard-error line appear.
  EXPECT_EQ(std::multiset<std::string>(lines.begin() + 1, lines.end()),
            (std::multiset<std::string>{"before", "err-line"}));
}

}  // namespace
}  // namespace zelm::supervisor
