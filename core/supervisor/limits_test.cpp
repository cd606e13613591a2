/*
 * Checks the keeper of the limits at two levels. One table drives the pure step function with a
 * state, counters and one event, and compares the whole answer. Live tests run a supervisor over a
 * small shell worker that announces a port and exits when it reads a line. Those tests check the
 * public calls: created waiting or paused, hold, refresh, release and stop for good. They also
 * check that an owner's pause always wins over the keeper, and that each limits step is noted in
 * the launch log in order.
 */
#include <gtest/gtest.h>

#include "supervisor/machine.hpp"
#include "supervisor/record.hpp"
#include "supervisor/supervisor.hpp"
#include "zelm/testing/supervisor_support.hpp"

namespace zelm::supervisor {
namespace {

using Kind = Event::Kind;
using Action = Answer::Action;
using LastError = Answer::LastError;
using testing::read_file;
using testing::wait_for_state;

// Used as the detail of every event in the table, so an expected error is either this text or the
// waiting phrase built from it.
const std::string reason = "outside the active-hours window in policy.json";
// The message a hold or refresh sets: a fixed prefix followed by the reason.
const std::string waiting = "waiting for your limits: " + reason;

// The events of the keeper of the limits, and the owner's events while it
// holds a worker: state and counters before, one event, the whole answer.
TEST(MachineUnderLimits, StepAnswersTheLimitsEvents) {
  // Counters are listed as restarts, request, process, held, matching the four fields compared
  // below.
  struct Row {
    const char* name;
    State state;
    Counters before;
    Kind event;
    State after;
    Counters counters;
    Action action;
    LastError last_error;
    std::string error;
  };
  constexpr auto none = Request::none;
  constexpr auto pause = Request::pause;
  constexpr auto stop = Request::stop;
  // For example, "release while held" starts at 3 restarts with a pause request and held set. It
  // ends in starting with the counters reset to 0, no request and held cleared, and asks for a
  // launch. "the held worker exits" moves from running to paused, keeps held set and ends the
  // process's watch.
  const Row rows[] = {
      {"hold a running worker",
       State::running,
       {2, none, true, false},
       Kind::hold,
       State::running,
       {2, pause, true, true},
       Action::stop_process,
       LastError::set,
       waiting},
      {"hold during a restart delay",
       State::starting,
       {1, none, false, false},
       Kind::hold,
       State::paused,
       {1, pause, false, true},
       Action::none,
       LastError::set,
       waiting},
      {"hold a new supervisor",
       State::starting,
       {0, none, false, false},
       Kind::hold,
       State::paused,
       {0, pause, false, true},
       Action::none,
       LastError::set,
       waiting},
      {"hold after the owner's pause",
       State::paused,
       {0, pause, false, false},
       Kind::hold,
       State::paused,
       {0, pause, false, false},
       Action::none,
       LastError::keep,
       ""},
      {"hold after the owner's stop",
       State::down,
       {0, stop, false, false},
       Kind::hold,
       State::down,
       {0, stop, false, false},
       Action::none,
       LastError::keep,
       ""},
      {"refresh while held",
       State::paused,
       {0, pause, false, true},
       Kind::refresh,
       State::paused,
       {0, pause, false, true},
       Action::none,
       LastError::set,
       waiting},
      {"refresh once the owner took over",
       State::paused,
       {0, pause, false, false},
       Kind::refresh,
       State::paused,
       {0, pause, false, false},
       Action::none,
       LastError::keep,
       ""},
      {"release while held",
       State::paused,
       {3, pause, false, true},
       Kind::release,
       State::starting,
       {0, none, false, false},
       Action::launch,
       LastError::clear,
       ""},
      {"release while the held worker still shuts down",
       State::running,
       {0, pause, true, true},
       Kind::release,
       State::running,
       {0, none, true, false},
       Action::none,
       LastError::keep,
       ""},
      {"release after the owner's pause",
       State::paused,
       {0, pause, false, false},
       Kind::release,
       State::paused,
       {0, pause, false, false},
       Action::none,
       LastError::keep,
       ""},
      {"release of a running worker",
       State::running,
       {0, none, true, false},
       Kind::release,
       State::running,
       {0, none, true, false},
       Action::none,
       LastError::keep,
       ""},
      {"wait: the owner's paused worker is handed to the keeper",
       State::paused,
       {2, pause, false, false},
       Kind::wait,
       State::paused,
       {2, pause, false, true},
       Action::none,
       LastError::set,
       waiting},
      {"wait after the owner's stop",
       State::down,
       {0, stop, false, false},
       Kind::wait,
       State::paused,
       {0, pause, false, true},
       Action::none,
       LastError::set,
       waiting},
      {"wait while the paused worker still shuts down",
       State::running,
       {0, pause, true, false},
       Kind::wait,
       State::running,
       {0, pause, true, true},
       Action::none,
       LastError::set,
       waiting},
      {"stop for good while held",
       State::paused,
       {0, pause, false, true},
       Kind::limits_stop,
       State::down,
       {0, stop, false, false},
       Action::none,
       LastError::set,
       reason},
      {"stop for good while running",
       State::running,
       {0, none, true, false},
       Kind::limits_stop,
       State::running,
       {0, stop, true, false},
       Action::stop_process,
       LastError::set,
       reason},
      {"stop for good after the owner's pause",
       State::paused,
       {0, pause, false, false},
       Kind::limits_stop,
       State::paused,
       {0, pause, false, false},
       Action::none,
       LastError::keep,
       ""},
      {"owner pauses while held",
       State::paused,
       {0, pause, false, true},
       Kind::pause,
       State::paused,
       {0, pause, false, false},
       Action::none,
       LastError::clear,
       ""},
      {"owner stops while held",
       State::paused,
       {0, pause, false, true},
       Kind::stop,
       State::down,
       {0, stop, false, false},
       Action::none,
       LastError::clear,
       ""},
      {"owner pauses during the keeper's pause",
       State::running,
       {0, pause, true, true},
       Kind::pause,
       State::running,
       {0, pause, true, false},
       Action::stop_process,
       LastError::clear,
       ""},
      {"owner resumes while held",
       State::paused,
       {0, pause, false, true},
       Kind::resume,
       State::starting,
       {0, none, false, false},
       Action::launch,
       LastError::clear,
       ""},
      {"the held worker exits",
       State::running,
       {0, pause, true, true},
       Kind::exited,
       State::paused,
       {0, pause, false, true},
       Action::end,
       LastError::keep,
       ""},
  };
  // The default restart rules. None of these rows relies on the restart limits.
  const RestartRules rules;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Answer answer = step(row.state, {.kind = row.event, .detail = reason}, row.before, rules);
    EXPECT_EQ(answer.state, row.after);
    EXPECT_EQ(answer.counters.restarts, row.counters.restarts);
    EXPECT_EQ(answer.counters.request, row.counters.request);
    EXPECT_EQ(answer.counters.process, row.counters.process);
    EXPECT_EQ(answer.counters.held, row.counters.held);
    EXPECT_EQ(answer.action, row.action);
    EXPECT_EQ(answer.last_error, row.last_error);
    EXPECT_EQ(answer.error, row.error);
  }
}

using SupervisorUnderLimits = testing::SupervisorFixture;

// Announces a port, then waits for "shutdown" on its input.
constexpr const char* polite_worker = "echo RAVILO_STATUS_PORT=4321; read line; exit 0";

// The id comes from the shared counter read before creation, so the test shows the waiting
// supervisor still takes the next id.
TEST_F(SupervisorUnderLimits, CreatedWaitingItTakesAHandleButLaunchesNothing) {
  const std::uint64_t next = NEXT_ID.load();
  auto s = Supervisor::spawn_waiting(script_config(polite_worker), reason);
  ASSERT_TRUE(s) << s.error().message;
  started_.push_back(*s);
  EXPECT_EQ((*s)->id(), "sidecar-" + std::to_string(next));
  EXPECT_EQ((*s)->control_status(), (ControlStatus{.id = (*s)->id(),
                                                   .state = State::paused,
                                                   .restarts = 0,
                                                   .attempts = 0,
                                                   .pid = std::nullopt,
                                                   .last_error = waiting,
                                                   .log_path = std::nullopt}));
  EXPECT_EQ((*s)->limits_view(), (LimitsView{State::paused, Request::none, true}));
  // Nothing was launched, so no launch log may exist in the data folder yet.
  EXPECT_TRUE(testing::log_files(dir_.path() / "data").empty());

  // The limits allow: it launches, and the launch log says why.
  ASSERT_TRUE((*s)->release());
  ASSERT_TRUE(wait_for_state(**s, State::running));
  const auto c = (*s)->control_status();
  EXPECT_EQ(c.attempts, 1u);
  EXPECT_EQ(c.last_error, std::nullopt);
  EXPECT_EQ((*s)->limits_view(), (LimitsView{State::running, Request::none, false}));

  // Held again, then stopped for good; each step noted in the log.
  EXPECT_TRUE((*s)->hold(5000, reason));
  EXPECT_EQ((*s)->control_status().state, State::paused);
  EXPECT_EQ((*s)->control_status().last_error, waiting);
  (*s)->refresh_hold("machine idle for 3 min; policy requires 10 min");
  EXPECT_EQ((*s)->control_status().last_error,
            "waiting for your limits: machine idle for 3 min; policy requires 10 min");
  EXPECT_TRUE((*s)->stop_for_limits(5000, "contribution is disabled in policy.json"));
  EXPECT_EQ((*s)->control_status().state, State::down);
  EXPECT_EQ((*s)->control_status().last_error, "contribution is disabled in policy.json");
  // The output readers must finish before the log is read, or the last notes might not be written
  // yet.
  ASSERT_TRUE(wait_for_threads_ended(testing::kWait));
  // The log path was captured while the worker ran, because the later stop leaves it in the same
  // file.
  const std::string log = read_file(*c.log_path);
  const auto resumed = log.find("[zelm] resumed: within your limits\n");
  const auto paused = log.find("[zelm] paused: " + reason + "\n");
  const auto stopped = log.find("[zelm] stopped: contribution is disabled in policy.json\n");
  ASSERT_NE(resumed, std::string::npos) << log;
  ASSERT_NE(paused, std::string::npos) << log;
  ASSERT_NE(stopped, std::string::npos) << log;
  // The notes must appear in the order of the calls: resumed, then paused, then stopped.
  EXPECT_LT(resumed, paused);
  EXPECT_LT(paused, stopped);
}

// After the owner's pause, hold and stop for good return false. Release still succeeds but
// launches nothing, so attempts stays at 1 and the view shows the owner's pause request.
TEST_F(SupervisorUnderLimits, TheOwnersPauseIsNeverUndone) {
  auto s = spawn_ok(script_config(polite_worker));
  ASSERT_TRUE(s);
  ASSERT_TRUE(wait_for_state(*s, State::running));
  s->pause(5000);
  EXPECT_FALSE(s->hold(5000, reason));
  EXPECT_FALSE(s->stop_for_limits(5000, reason));
  ASSERT_TRUE(s->release());
  const auto c = s->control_status();
  EXPECT_EQ(c.state, State::paused);
  EXPECT_EQ(c.attempts, 1u);
  EXPECT_EQ(c.last_error, std::nullopt);
  EXPECT_EQ(s->limits_view(), (LimitsView{State::paused, Request::pause, false}));

  // Held, then paused by the owner: the release that was due does nothing.
  ASSERT_TRUE(s->resume());
  ASSERT_TRUE(wait_for_state(*s, State::running));
  // Here the keeper holds first. The owner's pause then takes the worker over and clears the
  // waiting error, so the later release launches nothing and attempts stays at 2.
  EXPECT_TRUE(s->hold(5000, reason));
  s->pause(5000);
  EXPECT_EQ(s->control_status().last_error, std::nullopt);
  ASSERT_TRUE(s->release());
  EXPECT_EQ(s->control_status().state, State::paused);
  EXPECT_EQ(s->control_status().attempts, 2u);
}

// Created paused by the owner (the app restarted while its owner had paused it), then resumed as the end
// of a timed pause does: within the limits, each of the gate's answers.
TEST_F(SupervisorUnderLimits, CreatedPausedItResumesOrWaitsAsTheGateSays) {
  policy::Policy night;
  night.enabled = true;
  night.active_hours = policy::ActiveHours{"22:00", "06:00", std::nullopt};
  // 12 * 60 is 720 minutes, noon, which lies outside the 22:00 to 06:00 window of the night
  // policy.
  const policy::LocalMoment noon{12 * 60, 1};
  struct Row {
    const char* name;
    std::optional<policy::Policy> policy;
    std::optional<std::string> error;  // of resume_or_wait
    State state;
    bool held;
    std::optional<std::string> last_error;
  };
  // The rows cover no policy (it runs), noon outside the window (it waits while held, no error
  // returned), and a default Policy, for which resume_or_wait returns the refusal and the
  // supervisor stays paused and not held.
  const Row rows[] = {
      {"no limits: it runs", std::nullopt, std::nullopt, State::running, false, std::nullopt},
      {"outside the window: it waits", night, std::nullopt, State::paused, true, waiting},
      {"contribution off: refused, still paused", policy::Policy{}, "contribution is disabled in policy.json",
       State::paused, false, "contribution is disabled in policy.json"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Counted per row, because earlier rows leave their own logs in the same folder.
    const std::size_t logs = testing::log_files(dir_.path() / "data").size();
    Config config = script_config(polite_worker);
    config.policy = row.policy;
    config.moment_override = noon;
    auto s = Supervisor::spawn_paused(config);
    ASSERT_TRUE(s) << s.error().message;
    started_.push_back(*s);
    EXPECT_EQ((*s)->control_status().state, State::paused);
    EXPECT_EQ((*s)->control_status().attempts, 0u);
    EXPECT_EQ((*s)->limits_view(), (LimitsView{State::paused, Request::pause, false}));
    EXPECT_EQ(testing::log_files(dir_.path() / "data").size(), logs) << "nothing launched";

    const auto resumed = (*s)->resume_or_wait();
    EXPECT_EQ(resumed ? std::nullopt : std::optional<std::string>(resumed.error().message), row.error);
    ASSERT_TRUE(wait_for_state(**s, row.state));
    EXPECT_EQ((*s)->limits_view().held, row.held);
    EXPECT_EQ((*s)->control_status().last_error, row.last_error);
    (*s)->kill(0);
  }
}

}  // namespace
}  // namespace zelm::supervisor
