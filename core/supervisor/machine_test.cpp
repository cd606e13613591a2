/*
 * Table-driven checks of the supervisor's pure state machine. One table pins restart_delay_ms to
 * exact delays, including the 20-doubling limit and saturation near the top of the 64-bit range.
 * Another feeds step one state, one counter set and one event per row, then compares the answer it
 * returns. Every row shares one RestartRules, so each expected delay and restart count follows
 * from the count the row starts with. Rows never depend on one another, and SCOPED_TRACE names the
 * row that failed.
 */
#include "supervisor/machine.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace zelm::supervisor {
namespace {

using Kind = Event::Kind;
using Action = Answer::Action;
using LastError = Answer::LastError;

// Each row gives base, cap and restart count with the exact delay expected; the later rows probe
// the limits rather than the usual schedule.
TEST(RestartDelay, DoublesFromTheBaseUpToTheCap) {
  struct Row {
    std::uint64_t base, max;
    std::uint32_t restart;
    std::uint64_t delay;
  };
  // top is the largest uint64; with it as the cap, only the shift and the saturation decide the
  // result.
  constexpr auto top = std::numeric_limits<std::uint64_t>::max();
  // Worked cases: base 250 at restart 6 is five doublings, 8000, and later counts stay at the 8000
  // cap; restarts 21, 22 and four billion all stop at 20 doublings, so base 1 gives 1<<20; top/2
  // shifted once fits as top-1, while top/2+1 exceeds the limit top>>1 and saturates to top; a
  // zero base stays zero.
  const Row rows[] = {
      {250, 8000, 1, 250},
      {250, 8000, 2, 500},
      {250, 8000, 3, 1000},
      {250, 8000, 4, 2000},
      {250, 8000, 5, 4000},
      {250, 8000, 6, 8000},
      {250, 8000, 7, 8000},
      {250, 8000, 200, 8000},
      {1, top, 21, 1 << 20},
      {1, top, 22, 1 << 20},
      {1, top, 4000000000u, 1 << 20},
      {top / 2, top, 2, top - 1},
      {top / 2 + 1, top, 2, top},
      {top, top, 21, top},
      {0, 8000, 3, 0},
  };
  for (const auto& row : rows) {
    // The trace prints the row's inputs so a failing comparison shows which case broke.
    SCOPED_TRACE(::testing::Message() << row.base << " " << row.max << " " << row.restart);
    EXPECT_EQ(restart_delay_ms(row.base, row.max, row.restart), row.delay);
  }
}

// Every row: the state and counters before, one event, and the whole answer.
TEST(Machine, StepAnswersEveryEvent) {
  // A row holds the inputs to step and the expected answer field by field.
  struct Row {
    const char* name;
    State state;
    // Counters are brace-initialised as restarts, request, process; held keeps its default false.
    Counters before;
    Event event;
    State after;
    Counters counters;
    Action action;
    std::uint64_t delay_ms;
    LastError last_error;
    std::string error;
  };
  constexpr auto none = Request::none;
  constexpr auto pause = Request::pause;
  constexpr auto stop = Request::stop;
  // These rules fix the expected numbers: an unasked exit with n restarts before schedules restart
  // n+1 after restart_delay_ms(250, 8000, n+1), so 2 before gives 3 and 1000 ms, while 5 before
  // spends the budget and gives up with no delay.
  const RestartRules rules{.backoff_base_ms = 250, .backoff_max_ms = 8000, .max_restarts = 5};
  // Rows cover each event kind except hold, refresh, release, limits_stop and wait, and pair the
  // cases where a recorded process or a pending request changes the answer: a pause with a process
  // only asks it to stop, without one it settles at once; a finished stop settles only when no
  // process is recorded; a due restart ends instead of relaunching when a request is pending or
  // the sequence is no longer current.
  const Row rows[] = {
      {"a launch starts",
       State::error,
       {3, none, false},
       {.kind = Kind::launched},
       State::starting,
       {3, none, true},
       Action::none,
       0,
       LastError::keep,
       ""},
      {"a port makes it run",
       State::starting,
       {0, none, true},
       {.kind = Kind::port_announced},
       State::running,
       {0, none, true},
       Action::none,
       0,
       LastError::keep,
       ""},
      {"an unexpected exit restarts",
       State::running,
       {0, none, true},
       {.kind = Kind::exited, .detail = "3"},
       State::starting,
       {1, none, false},
       Action::restart_after,
       250,
       LastError::set,
       "sidecar exited (code 3); restart 1/5 in 250 ms"},
      {"the delay doubles",
       State::starting,
       {2, none, true},
       {.kind = Kind::exited, .detail = "unknown"},
       State::starting,
       {3, none, false},
       Action::restart_after,
       1000,
       LastError::set,
       "sidecar exited (code unknown); restart 3/5 in 1000 ms"},
      {"the budget spent gives up",
       State::running,
       {5, none, true},
       {.kind = Kind::exited, .detail = "unknown"},
       State::error,
       {5, none, false},
       Action::end,
       0,
       LastError::set,
       "sidecar exited (code unknown) after 5 restarts; giving up"},
      {"a long run earns a fresh budget",
       State::running,
       {5, none, true},
       {.kind = Kind::exited, .detail = "0", .ran_long = true},
       State::starting,
       {1, none, false},
       Action::restart_after,
       250,
       LastError::set,
       "sidecar exited (code 0); restart 1/5 in 250 ms"},
      {"an exit asked for by a stop",
       State::running,
       {2, stop, true},
       {.kind = Kind::exited, .detail = "0"},
       State::down,
       {2, stop, false},
       Action::end,
       0,
       LastError::keep,
       ""},
      {"an exit asked for by a pause",
       State::running,
       {2, pause, true},
       {.kind = Kind::exited, .detail = "9"},
       State::paused,
       {2, pause, false},
       Action::end,
       0,
       LastError::keep,
       ""},
      {"a failed restart retries",
       State::starting,
       {1, none, false},
       {.kind = Kind::launch_failed, .detail = "No such file or directory"},
       State::starting,
       {2, none, false},
       Action::restart_after,
       500,
       LastError::set,
       "sidecar failed to start: No such file or directory; restart 2/5 in 500 ms"},
      {"a failed last restart gives up",
       State::starting,
       {5, none, false},
       {.kind = Kind::launch_failed, .detail = "No such file or directory"},
       State::error,
       {5, none, false},
       Action::end,
       0,
       LastError::set,
       "sidecar failed to start after 5 restarts: No such file or directory"},
      {"a due restart launches",
       State::starting,
       {1, none, false},
       {.kind = Kind::restart_due},
       State::starting,
       {1, none, false},
       Action::relaunch,
       0,
       LastError::keep,
       ""},
      {"a due restart after a pause ends",
       State::paused,
       {1, pause, false},
       {.kind = Kind::restart_due},
       State::paused,
       {1, pause, false},
       Action::end,
       0,
       LastError::keep,
       ""},
      {"a due restart taken over by a resume ends",
       State::starting,
       {0, none, true},
       {.kind = Kind::restart_due, .current = false},
       State::starting,
       {0, none, true},
       Action::end,
       0,
       LastError::keep,
       ""},
      {"a pause stops the process",
       State::running,
       {1, none, true},
       {.kind = Kind::pause},
       State::running,
       {1, pause, true},
       Action::stop_process,
       0,
       LastError::keep,
       ""},
      {"a pause without a process settles",
       State::starting,
       {1, none, false},
       {.kind = Kind::pause},
       State::paused,
       {1, pause, false},
       Action::none,
       0,
       LastError::keep,
       ""},
      {"a stop stops the process",
       State::paused,
       {0, pause, true},
       {.kind = Kind::stop},
       State::paused,
       {0, stop, true},
       Action::stop_process,
       0,
       LastError::keep,
       ""},
      {"a stop without a process settles",
       State::error,
       {5, none, false},
       {.kind = Kind::stop},
       State::down,
       {5, stop, false},
       Action::none,
       0,
       LastError::keep,
       ""},
      {"a finished stop settles",
       State::running,
       {0, stop, false},
       {.kind = Kind::stop_done, .request = stop},
       State::down,
       {0, stop, false},
       Action::none,
       0,
       LastError::keep,
       ""},
      {"a finished pause settles",
       State::running,
       {0, pause, false},
       {.kind = Kind::stop_done, .request = pause},
       State::paused,
       {0, pause, false},
       Action::none,
       0,
       LastError::keep,
       ""},
      {"a finished stop with the process still there changes nothing",
       State::running,
       {0, stop, true},
       {.kind = Kind::stop_done, .request = stop},
       State::running,
       {0, stop, true},
       Action::none,
       0,
       LastError::keep,
       ""},
      {"a resume launches afresh",
       State::error,
       {5, pause, false},
       {.kind = Kind::resume},
       State::starting,
       {0, none, false},
       Action::launch,
       0,
       LastError::clear,
       ""},
      {"a resume while the process shuts down only clears the request",
       State::running,
       {2, pause, true},
       {.kind = Kind::resume},
       State::running,
       {2, none, true},
       Action::none,
       0,
       LastError::keep,
       ""},
      {"a refused start keeps the state",
       State::paused,
       {0, pause, false},
       {.kind = Kind::refused, .detail = "contribution is disabled in policy.json"},
       State::paused,
       {0, pause, false},
       Action::none,
       0,
       LastError::set,
       "contribution is disabled in policy.json"},
      {"a failed start is an error",
       State::starting,
       {0, none, false},
       {.kind = Kind::start_failed, .detail = "cannot start sidecar: No such file or directory"},
       State::error,
       {0, none, false},
       Action::none,
       0,
       LastError::set,
       "cannot start sidecar: No such file or directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // step takes the counters by const reference and copies them into the answer, so each row's
    // before values stay as written.
    const Answer answer = step(row.state, row.event, row.before, rules);
    EXPECT_EQ(answer.state, row.after);
    // Counter fields are compared one by one; held is not among them, so nothing here checks the
    // keeper's flag.
    EXPECT_EQ(answer.counters.restarts, row.counters.restarts);
    EXPECT_EQ(answer.counters.request, row.counters.request);
    EXPECT_EQ(answer.counters.process, row.counters.process);
    EXPECT_EQ(answer.action, row.action);
    EXPECT_EQ(answer.delay_ms, row.delay_ms);
    EXPECT_EQ(answer.last_error, row.last_error);
    // error is compared even on keep and clear rows, where step leaves it as the empty string it
    // starts with.
    EXPECT_EQ(answer.error, row.error);
  }
}

}  // namespace
}  // namespace zelm::supervisor
