// The owner's contribution with real worker processes (small shell scripts) and the keeper's time moved by
// the test: the environment the core makes, the intent each action records, the timed pause, and what a
// start of the app carries on.

#include "keeper/contribution.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>

#include "keeper/control_plane.hpp"
#include "paths/paths.hpp"
#include "policy/policy.hpp"
#include "zelm/testing/env_guard.hpp"
#include "zelm/testing/manual_clock.hpp"
#include "zelm/testing/supervisor_support.hpp"

namespace zelm::keeper {

// Readable failures (intent_test.cpp).
void PrintTo(const Intent& intent, std::ostream* out);

namespace {

namespace fs = std::filesystem;
using supervisor::State;
using supervisor::Supervisor;
using supervisor::testing::kWait;
using supervisor::testing::wait_for_state;
using zelm::testing::read_file;
using zelm::testing::write_file;

// One hour in milliseconds, the unit of every time the keeper and the manual clock use.
constexpr std::int64_t hour_ms = 3600000;

// Wall-clock now in milliseconds since the epoch. The manual clock starts here, so its times are
// close to the real file times that the core reads, such as enrolled_since.
std::int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each launch appends its environment (one "NAME=value" per line, then "--") to `env.log` beside it,
// announces a port and waits for "shutdown".
constexpr const char* worker_script =
    "#!/bin/sh\n"
    "env >> \"$(dirname \"$0\")/env.log\"\n"
    "echo -- >> \"$(dirname \"$0\")/env.log\"\n"
    "echo RAVILO_STATUS_PORT=4321\n"
    "read line\n";

// Each test gets a temporary folder from SupervisorFixture, a worker script placed in it, and a
// Contribution driven by a manual clock. Each test drives that Contribution through its public
// commands and then checks three things: the worker state, intent.json and env.log.
class ContributionTest : public supervisor::testing::SupervisorFixture {
 protected:
  void SetUp() override {
    SupervisorFixture::SetUp();
    // The script sits beside env.log, so each launch appends its environment to that one log.
    const fs::path program = dir_.path() / "worker";
    write_file(program, worker_script);
    // The script must be executable, or no worker can be launched from it.
    fs::permissions(program, fs::perms::owner_all);
    // Points the core at the script as its worker program for the whole test.
    env_.set("RAVILO_SIDECAR_BIN", program.string());
  }

  void TearDown() override {
    // Stops every worker with no grace period before the fixture's own teardown runs, so no script
    // process is left waiting for "shutdown".
    contribution_.shut_down(0);
    SupervisorFixture::TearDown();
  }

  // The data folder is a subfolder, so a row can wipe it with remove_all without losing the script
  // or env.log.
  fs::path folder() const { return dir_.path() / "data"; }

  void save(const policy::Policy& p) { ASSERT_TRUE(policy::write_policy(folder(), p).has_value()); }
  // Enrollment here is only the presence of device-key.json. Its content "{}" is enough, and
  // ensure_layout first makes sure the folder exists.
  void enroll() {
    ASSERT_TRUE(paths::ensure_layout(folder()).has_value());
    write_file(folder() / "device-key.json", "{}");
  }
  static policy::Policy on() {
    policy::Policy p;
    p.enabled = true;
    return p;
  }

  // The intent exactly as written in the file, not the one in force. A pause whose moment has
  // passed still reads as paused here.
  Intent intent_on_disk() const { return read_intent(folder()).intent; }

  // The environment of every launch so far, in order.
  std::vector<std::map<std::string, std::string>> launches() const {
    // Starts with one open map. Each "--" closes the current launch and opens the next. The
    // pop_back drops the empty map left open after the last "--". With no lines at all, the single
    // map is popped and the result is zero launches.
    std::vector<std::map<std::string, std::string>> out(1);
    std::istringstream in(read_file(dir_.path() / "env.log"));
    for (std::string line; std::getline(in, line);) {
      if (line == "--") {
        out.emplace_back();
      } else if (const auto eq = line.find('='); eq != std::string::npos) {
        out.back()[line.substr(0, eq)] = line.substr(eq + 1);
      }
    }
    out.pop_back();
    return out;
  }

  // A null handle means the current worker. The result is nullptr when there is none.
  std::shared_ptr<Supervisor> current() { return contribution_.find(std::nullopt); }

  // Waits for the running state. The result is false at once when no current worker exists.
  bool running() {
    auto s = current();
    return s && wait_for_state(*s, State::running);
  }

  zelm::testing::EnvGuard env_;
  // Declared before contribution_, so the clock factory exists when the Contribution is built. The
  // Contribution is destroyed first.
  zelm::testing::ManualTime time_{system_now_ms()};
  Contribution contribution_{time_.factory()};
};

TEST_F(ContributionTest, TheCoreMakesTheEnvironmentAndTheCallersVariablesGoOverIt) {
  policy::Policy p = on();
  // The spaces are trimmed by the core: the worker sees OLLAMA_MODEL=m1.
  p.ollama_model = " m1 ";
  p.backend = "llamacpp";
  p.vram_budget_mib = 4096;
  save(p);
  // Saved with a trailing slash; the environment carries the address without it.
  ASSERT_TRUE(save_control_plane_url(folder(), "https://cp.example/").has_value());

  // The caller's BACKEND replaces the core's value. ENROLL_TOKEN reaches the worker only through
  // this launch's environment.
  auto handle = contribution_.start(folder(), {.env = {{"ENROLL_TOKEN", "one-time"}, {"BACKEND", "canned"}}});
  ASSERT_TRUE(handle.has_value()) << handle.error().message;
  ASSERT_TRUE(running());
  const std::string data = paths::display(folder());
  const auto env = launches().at(0);
  const std::map<std::string, std::string> expected = {
      {"CONTROL_PLANE_URL", "https://cp.example"},
      {"BACKEND", "canned"},  // the caller's
      {"DEVICE_KEY_PATH", data + "/device-key.json"},
      {"WORKER_VRAM_MB", "4096"},
      {"MODEL_CACHE_QUOTA_BYTES", "0"},
      {"OLLAMA_MODEL", "m1"},
      {"OLLAMA_HOST", "http://127.0.0.1:11434"},
      {"MODEL_DIR", data + "/model-cache"},
      {"ENROLL_TOKEN", "one-time"},
      {"SIDECAR_CONTROL_STDIN", "1"},
  };
  for (const auto& [name, value] : expected)
    EXPECT_EQ(env.count(name) ? env.at(name) : "<unset>", value) << name;
  EXPECT_EQ(env.count("WORKER_MODELS"), 0U) << "the core's backend was llamacpp";
  EXPECT_EQ(intent_on_disk(), Intent::contributing());
  // The token is never written to a file of ours.
  EXPECT_EQ(read_file(folder() / "intent.json").find("one-time"), std::string::npos);
}

TEST_F(ContributionTest, AStartThatCannotBePreparedTouchesNeitherTheWorkerNorTheIntent) {
  save(on());
  ASSERT_TRUE(contribution_.start(folder(), {}).has_value());
  ASSERT_TRUE(running());
  const auto first = current();
  // A JSON array where an object is expected makes the address unreadable. The start then fails
  // while preparing, before any worker is stopped.
  write_file(folder() / "control-plane.json", "[]");

  const auto refused = contribution_.start(folder(), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "CONTROL_PLANE_INVALID");
  EXPECT_EQ(current(), first);
  EXPECT_EQ(first->control_status().state, State::running);
  EXPECT_EQ(intent_on_disk(), Intent::contributing());

  // Without control-plane.json the address falls back to the default (see the restore rows). Only
  // the truncated policy.json is left to make this start fail.
  fs::remove(folder() / "control-plane.json");
  write_file(folder() / "policy.json", "{");
  const auto unreadable = contribution_.start(folder(), {});
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().code(), "POLICY_INVALID");
  EXPECT_EQ(first->control_status().state, State::running);
  EXPECT_EQ(intent_on_disk(), Intent::contributing());
}

TEST_F(ContributionTest, AStartTheGateRefusesLeavesNothingRunningAndTheIntentStopped) {
  save(on());
  ASSERT_TRUE(contribution_.start(folder(), {}).has_value());
  ASSERT_TRUE(running());
  const auto first = current();
  save(policy::Policy{});  // contribution off
  // wait_for_limits covers only active hours and idle time. A disabled policy still fails. It
  // fails after the first worker was stopped, so the intent becomes stopped.
  const auto refused = contribution_.start(folder(), {.env = {}, .wait_for_limits = true});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "POLICY_DISABLED");
  EXPECT_EQ(first->control_status().state, State::down);
  EXPECT_EQ(current(), nullptr);
  EXPECT_EQ(intent_on_disk(), Intent::stopped());
}

TEST_F(ContributionTest, EveryOwnersActionRecordsTheIntent) {
  save(on());
  // With no intent file yet, the intent in force is stopped.
  EXPECT_EQ(contribution_.limits_status(folder()).intent, Intent::stopped());
  ASSERT_TRUE(contribution_.start(folder(), {}).has_value());
  ASSERT_TRUE(running());
  // One hour ahead is within the accepted range for a timed pause.
  const std::int64_t later = time_.now() + hour_ms;
  struct Step {
    const char* name;
    std::function<std::expected<void, ActionError>()> act;
    Intent intent;
    State state;
  };
  // The steps run in order, each from the state the previous one left. The last resumes a worker
  // that is down: it runs again and the intent becomes contributing.
  const Step steps[] = {
      {"pause", [&] { return contribution_.pause(folder(), std::nullopt, 0, std::nullopt); },
       Intent::paused(), State::paused},
      {"resume", [&] { return contribution_.resume(folder(), std::nullopt); }, Intent::contributing(),
       State::running},
      {"pause for an hour", [&] { return contribution_.pause(folder(), std::nullopt, 0, later); },
       Intent::paused(later), State::paused},
      {"stop", [&] { return contribution_.stop(folder(), std::nullopt, 0); }, Intent::stopped(), State::down},
      {"resume a stopped worker", [&] { return contribution_.resume(folder(), std::nullopt); },
       Intent::contributing(), State::running},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const auto acted = step.act();
    ASSERT_TRUE(acted.has_value()) << acted.error().message;
    // After a stop, current() still returns the stopped worker: it stays in the table.
    EXPECT_TRUE(wait_for_state(*current(), step.state));
    EXPECT_EQ(intent_on_disk(), step.intent);
    EXPECT_EQ(contribution_.limits_status(folder()).intent, step.intent);
  }
  // A stop with no worker at all still records the owner's choice; a pause or resume with none does nothing.
  contribution_.shut_down(0);
  // A fresh Contribution has an empty table. Its pause finds no worker and leaves the file at
  // contributing, the last step's intent. Its stop still records stopped.
  Contribution fresh(time_.factory());
  ASSERT_TRUE(fresh.pause(folder(), std::nullopt, 0, std::nullopt).has_value());
  EXPECT_EQ(intent_on_disk(), Intent::contributing());
  ASSERT_TRUE(fresh.stop(folder(), std::nullopt, 0).has_value());
  EXPECT_EQ(intent_on_disk(), Intent::stopped());
}

TEST_F(ContributionTest, ATimedPauseOutOfBoundsIsRefusedBeforeAnythingStops) {
  save(on());
  ASSERT_TRUE(contribution_.start(folder(), {}).has_value());
  ASSERT_TRUE(running());
  // One moment a millisecond in the past and one 31 days ahead. Both are refused before the
  // running worker is touched.
  for (const std::int64_t until : {time_.now() - 1, time_.now() + 31 * 24 * hour_ms}) {
    SCOPED_TRACE(until);
    const auto refused = contribution_.pause(folder(), std::nullopt, 0, until);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), "PAUSE_UNTIL_INVALID");
    EXPECT_EQ(current()->control_status().state, State::running);
    EXPECT_EQ(intent_on_disk(), Intent::contributing());
  }
}

TEST_F(ContributionTest, ATimedPauseEndsAtItsMomentWithOneWakeUp) {
  save(on());
  ASSERT_TRUE(contribution_.start(folder(), {}).has_value());
  ASSERT_TRUE(running());
  const std::int64_t until = time_.now() + hour_ms;
  ASSERT_TRUE(contribution_.pause(folder(), std::nullopt, 0, until).has_value());
  ASSERT_TRUE(wait_for_state(*current(), State::paused));
  // The keeper's thread is waiting on the manual clock, so the plan below is settled.
  ASSERT_TRUE(time_.parked());
  EXPECT_EQ(contribution_.keeper().planned(), (Wake{until, std::nullopt}));
  EXPECT_EQ(contribution_.limits_status(folder()).next_change_at, until);

  const std::uint64_t before = contribution_.keeper().wakeups();
  // One millisecond before the moment: the keeper must not act yet.
  time_.set(until - 1);
  ASSERT_TRUE(time_.parked());
  EXPECT_EQ(current()->control_status().state, State::paused) << "not a millisecond early";
  time_.set(until);
  ASSERT_TRUE(running());
  ASSERT_TRUE(time_.parked());
  EXPECT_EQ(intent_on_disk(), Intent::contributing());
  EXPECT_EQ(contribution_.keeper().planned(), Wake{});
  // One wake-up for the moment, one for the poke of the resume it made.
  EXPECT_LE(contribution_.keeper().wakeups() - before, 2U);
  // Two launches: the first start, plus the launch made when the pause ended and the worker
  // resumed.
  EXPECT_EQ(launches().size(), 2U);
}

TEST_F(ContributionTest, TheOwnersActionBeforeTheMomentCancelsTheTimedResume) {
  save(on());
  ASSERT_TRUE(contribution_.start(folder(), {}).has_value());
  ASSERT_TRUE(running());
  const std::int64_t until = time_.now() + hour_ms;
  ASSERT_TRUE(contribution_.pause(folder(), std::nullopt, 0, until).has_value());
  // The stop is recorded after the timed pause and replaces it. Moving time an hour past the old
  // moment relaunches nothing, so env.log keeps one launch.
  ASSERT_TRUE(contribution_.stop(folder(), std::nullopt, 0).has_value());
  ASSERT_TRUE(time_.parked());
  time_.set(until + hour_ms);
  ASSERT_TRUE(time_.parked());
  EXPECT_EQ(current()->control_status().state, State::down);
  EXPECT_EQ(intent_on_disk(), Intent::stopped());
  EXPECT_EQ(launches().size(), 1U);
}

TEST_F(ContributionTest, ATimedPauseThatEndsOutsideTheWindowWaitsForIt) {
  // The supervisors' gate reads the machine's local time, the keeper the manual clock as UTC: with the
  // machine on UTC too, both see a window that opens two hours from now.
  env_.set("TZ", "UTC");
  ::tzset();
  const std::int64_t now = time_.now();
  // Minute of the day in UTC. For example, 13:05 gives 785 and a window from "15:05" to "16:05".
  // hhmm wraps the hour, so 23:30 plus 120 minutes gives "01:30".
  const int minute = static_cast<int>(now / 60000 % (24 * 60));
  const auto hhmm = [](int m) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d", m / 60 % 24, m % 60);
    return std::string(text);
  };
  policy::Policy p = on();
  p.active_hours = policy::ActiveHours{hhmm(minute + 120), hhmm(minute + 180), std::nullopt};
  save(p);
  // Outside the window, wait_for_limits gives a worker paused by the limits instead of a failure.
  ASSERT_TRUE(contribution_.start(folder(), {.env = {}, .wait_for_limits = true}).has_value());
  ASSERT_TRUE(wait_for_state(*current(), State::paused));
  // The owner's own resume is judged by the gate: refused, the worker and the intent stay paused.
  ASSERT_TRUE(contribution_.pause(folder(), std::nullopt, 0, std::nullopt).has_value());
  const auto refused = contribution_.resume(folder(), std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "OUTSIDE_ACTIVE_HOURS");
  EXPECT_EQ(intent_on_disk(), Intent::paused());
  // Paused for a second instead: at its end the worker waits for the window.
  ASSERT_TRUE(contribution_.pause(folder(), std::nullopt, 0, now + 1000).has_value());
  // Held would mean paused by the limits. A pause the owner asked for is not.
  EXPECT_FALSE(current()->limits_view().held) << "the owner's own pause";
  ASSERT_TRUE(time_.parked());
  time_.set(now + 1000);
  ASSERT_TRUE(time_.parked());
  // The pause has ended for the owner, so the intent is contributing, while the worker stays
  // paused until the window opens.
  EXPECT_EQ(intent_on_disk(), Intent::contributing());
  EXPECT_EQ(current()->control_status().state, State::paused);
  EXPECT_EQ(current()->control_status().last_error,
            "waiting for your limits: outside the active-hours window in policy.json");
  EXPECT_TRUE(current()->limits_view().held) << "the keeper starts it when the window opens";
  // The worker was never let out of its wait, so the script never ran and env.log has no launch.
  EXPECT_EQ(launches().size(), 0U);
}

TEST_F(ContributionTest, AStartOfTheAppCarriesTheIntentOn) {
  policy::Policy off;
  struct Row {
    const char* name;
    std::optional<std::string> intent_file;  // absent: none
    std::optional<policy::Policy> policy;
    bool enrolled;
    std::optional<State> state;  // of the worker made; absent: none
    Intent intent_after;
    std::vector<std::string> notes;
  };
  const std::string data = paths::display(folder());
  // A pause that ended one second ago counts as ended: the row expects contributing, both running
  // and in force.
  const std::int64_t past = time_.now() - 1000;
  const Row rows[] = {
      {"contributing",
       intent_file_text(Intent::contributing()),
       on(),
       true,
       State::running,
       Intent::contributing(),
       {"resuming contribution, as you left it"}},
      {"a pause that ended while the app was not running",
       intent_file_text(Intent::paused(past)),
       on(),
       true,
       State::running,
       Intent::contributing(),
       {"resuming contribution, as you left it"}},
      {"paused",
       intent_file_text(Intent::paused()),
       on(),
       true,
       State::paused,
       Intent::paused(),
       {"the worker stays paused, as you left it"}},
      {"stopped", intent_file_text(Intent::stopped()), on(), true, std::nullopt, Intent::stopped(), {}},
      {"no intent file", std::nullopt, on(), true, std::nullopt, Intent::stopped(), {}},
      {"not enrolled",
       intent_file_text(Intent::contributing()),
       on(),
       false,
       std::nullopt,
       Intent::contributing(),
       {"not resuming contribution: this computer is not enrolled"}},
      {"contribution off",
       intent_file_text(Intent::contributing()),
       off,
       true,
       std::nullopt,
       Intent::contributing(),
       {"not resuming contribution: contribution is off in your limits"}},
      {"an intent file that is not one",
       std::string(R"({"intent": "start"})"),
       on(),
       true,
       std::nullopt,
       Intent::stopped(),
       {"ignoring " + data +
        R"(/intent.json: intent: expected "contributing", "paused" or "stopped"; the )"
        "worker stays stopped until you start it"}},
  };
  // Each row builds its own folder, then checks what restore did, the notes it wrote, and the
  // intent in force afterwards.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ec;
    // Wipes the previous row's folder and env.log so that launches() counts only this row. The
    // error code swallows "not found" on the first row.
    fs::remove_all(folder(), ec);
    fs::remove(dir_.path() / "env.log", ec);
    // The "contribution off" row saves a default Policy, whose contribution is disabled.
    if (row.policy) save(*row.policy);
    ASSERT_TRUE(paths::ensure_layout(folder()).has_value());
    if (row.enrolled) enroll();
    if (row.intent_file) write_file(folder() / "intent.json", *row.intent_file);

    // A new Contribution per row, shut down at the end of the row, so no worker from one row
    // reaches the next.
    Contribution app(time_.factory());
    const Restored restored = app.restore(folder());
    EXPECT_EQ(restored.notes, row.notes);
    auto s = app.find(std::nullopt);
    EXPECT_EQ(s != nullptr, row.state.has_value());
    EXPECT_EQ(restored.handle.has_value(), row.state.has_value());
    if (s && row.state) {
      EXPECT_TRUE(wait_for_state(*s, *row.state));
    }
    if (row.state == State::running) {
      ASSERT_EQ(launches().size(), 1U);
      // A restore carries no enrollment token. With no control-plane.json the default address is
      // used.
      EXPECT_EQ(launches()[0].count("ENROLL_TOKEN"), 0U);
      EXPECT_EQ(launches()[0].at("CONTROL_PLANE_URL"), std::string(default_control_plane_url));
      EXPECT_TRUE(app.keeper().watches(*s)) << "under the keeper";
    }
    // in_force turns a file that still says paused(past) into contributing. In the "not enrolled"
    // and "contribution off" rows the file keeps contributing, since restore does not rewrite it.
    EXPECT_EQ(in_force(read_intent(folder()).intent, time_.now()), row.intent_after);
    app.shut_down(0);
  }
}

TEST_F(ContributionTest, APausedUntilAMomentCarriedOverAStartResumesAtThatMoment) {
  save(on());
  enroll();
  const std::int64_t until = time_.now() + hour_ms;
  // Written straight to the file, as a previous run of the app would have left it.
  ASSERT_TRUE(write_intent(folder(), Intent::paused(until)).has_value());
  const Restored restored = contribution_.restore(folder());
  ASSERT_TRUE(restored.handle.has_value());
  ASSERT_TRUE(wait_for_state(*current(), State::paused));
  ASSERT_TRUE(time_.parked());
  // The restore planned the keeper's wake at the pause's own moment.
  EXPECT_EQ(contribution_.keeper().planned().at_unix_ms, until);
  time_.set(until);
  ASSERT_TRUE(running());
  EXPECT_EQ(intent_on_disk(), Intent::contributing());
  // The owner resumes a paused worker the keeper looks after: it runs as asked.
  EXPECT_EQ(*restored.handle, current()->id());
}

TEST_F(ContributionTest, ThePauseEndsOnTimeAlsoWhenTheComputerIsNotEnrolledYet) {
  save(on());
  // Not enrolled yet, so restore makes no worker, yet the keeper still plans the end of the pause.
  const std::int64_t until = time_.now() + hour_ms;
  ASSERT_TRUE(write_intent(folder(), Intent::paused(until)).has_value());
  const Restored restored = contribution_.restore(folder());
  EXPECT_EQ(restored.notes,
            std::vector<std::string>{"not resuming contribution: this computer is not enrolled"});
  EXPECT_EQ(current(), nullptr);
  ASSERT_TRUE(time_.parked());
  // Enrolling before the moment lets the end of the pause start a worker instead of only recording
  // the intent.
  enroll();
  time_.set(until);
  ASSERT_TRUE(time_.parked());
  ASSERT_TRUE(running()) << "enrolled meanwhile: the end of the pause starts the worker";
  EXPECT_EQ(intent_on_disk(), Intent::contributing());
}

TEST_F(ContributionTest, LimitsStatusAnswersWithOrWithoutAWorker) {
  // Monday 7 December 2026, 12:00 on the manual clock (local time read as UTC).
  time_.set(1796601600000 + 12 * hour_ms - 90000);
  time_.input();
  time_.advance(90000);
  // With a supply reading of battery, onBattery is true in the JSON. Setting it to nullopt
  // afterwards makes the reading unknown again.
  time_.power(true);
  const std::int64_t now = time_.now();
  const auto status = [&] { return contribution_.limits_status(folder()); };
  EXPECT_EQ(
      status().to_json().dump(),
      R"({"intent":"stopped","pausedUntil":null,"enrolled":false,"enrolledSince":null,"gate":{"allowed":true},)"
      R"("nextChangeAt":null,"windowOpensAt":null,"idle":{"source":"x11","ms":90000},"onBattery":true})");
  time_.power(std::nullopt);

  // A default Policy has contribution off: the gate refuses with POLICY_DISABLED whether or not
  // the computer is enrolled.
  save(policy::Policy{});
  EXPECT_EQ(status().gate,
            (LimitsStatus::Refusal{"POLICY_DISABLED", "contribution is disabled in policy.json"}));

  policy::Policy night = on();
  // The window crosses midnight. At 12:00 the time is outside it, and it opens at 22:00, ten hours
  // on, which is both the next change and the window's opening.
  night.active_hours = policy::ActiveHours{"22:00", "06:00", std::nullopt};
  save(night);
  enroll();
  ASSERT_TRUE(write_intent(folder(), Intent::contributing()).has_value());
  auto s = status();
  EXPECT_EQ(s.gate, (LimitsStatus::Refusal{"OUTSIDE_ACTIVE_HOURS",
                                           "outside the active-hours window in policy.json"}));
  EXPECT_TRUE(s.enrolled);
  // Since the credentials were written: just now, on the wall clock.
  ASSERT_TRUE(s.enrolled_since.has_value());
  // enrolled_since is the credentials file's write time on the real clock, not the manual one. It
  // must fall within the last minute.
  const auto wall_now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  EXPECT_LE(*s.enrolled_since, wall_now);
  EXPECT_GT(*s.enrolled_since, wall_now - 60000);
  EXPECT_EQ(s.next_change_at, now + 10 * hour_ms);
  EXPECT_EQ(s.window_opens_at, now + 10 * hour_ms);

  policy::Policy idle = on();
  idle.idle_only_minutes = 10;
  save(idle);
  time_.input();
  // 4 min 59.999 s of idle is reported as 4 min, still short of the 10 minutes required.
  time_.advance(4 * 60000 + 59999);
  EXPECT_EQ(status().gate,
            (LimitsStatus::Refusal{"NOT_IDLE", "machine idle for 4 min; policy requires 10 min"}));

  // A truncated policy.json makes the gate answer POLICY_INVALID instead of failing the status.
  write_file(folder() / "policy.json", "{");
  const auto broken = status().gate;
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ(broken->code, "POLICY_INVALID");

  save(night);
  // The pause ends one hour from now, well before the window opens about ten hours on.
  // nextChangeAt is the earlier of the two, the pause's end.
  const std::int64_t until = time_.now() + hour_ms;
  ASSERT_TRUE(write_intent(folder(), Intent::paused(until)).has_value());
  EXPECT_EQ(status().to_json()["pausedUntil"], until);
  EXPECT_EQ(status().next_change_at, until);
}

}  // namespace
}  // namespace zelm::keeper
