/*
 * Table-driven checks of the keeper's decisions: decide, next_wake, next_window_edge,
 * next_window_opening, restore_decision, next_change_at and earliest. Times are built as offsets
 * from a fixed Monday and read through a LocalTime that treats the clock as UTC, so window edges
 * fall on round hours of the test clock. A clock shifted by an hour stands in for a
 * daylight-saving jump. Each row is named, SCOPED_TRACE attaches that name to failures, and the
 * PrintTo overloads make failing Wake and Decision values readable.
 */
#include "keeper/decide.hpp"

#include <gtest/gtest.h>

namespace zelm::keeper {

// Readable failures.
void PrintTo(const Wake& wake, std::ostream* out) {
  *out << "{at " << (wake.at_unix_ms ? std::to_string(*wake.at_unix_ms) : "-") << ", within "
       << (wake.within_ms ? std::to_string(*wake.within_ms) : "-") << ", told of"
       << (wake.tell.input ? " input" : "")
       << (wake.tell.idle_reaches_ms ? " idle " + std::to_string(*wake.tell.idle_reaches_ms) : "")
       << (wake.tell.power ? " power" : "") << "}";
}
// The action is printed as its enum value: none 0, hold 1, refresh 2, release 3, stop 4.
void PrintTo(const Decision& d, std::ostream* out) {
  *out << "{action " << static_cast<int>(d.action) << ", \"" << d.reason << "\"}";
}

namespace {

using policy::ActiveHours;
using policy::LocalMoment;
using policy::Policy;
using supervisor::Request;
using supervisor::State;

// Monday 7 December 2026, 00:00 UTC; the tests read the clock as UTC.
constexpr std::int64_t monday_ms = 1796601600LL * 1000;
// Durations are in milliseconds: a minute is 60,000 and a day is 86,400,000.
constexpr std::int64_t minute_ms = 60000;
constexpr std::int64_t day_ms = 24 * 60 * minute_ms;

// Day 0 is the Monday, day 4 the Friday and day 7 the next Monday. For example, at(1, 6, 0) is
// monday_ms plus 86,400,000 plus 21,600,000.
std::int64_t at(int day, int hour, int minute, int second = 0) {
  return monday_ms + day * day_ms + (hour * 60 + minute) * minute_ms + second * 1000;
}

// Reading the clock as UTC makes the hours in at() match the hours written in the window strings
// directly.
const LocalTime utc = [](std::int64_t s) { return policy::utc_moment_at(s); };

// decide takes a LocalMoment, not a clock, so its rows build one directly. 23:00 becomes minute
// 1380 and weekday 1 is Monday.
LocalMoment moment(std::uint8_t weekday, int hour, int minute) {
  return {static_cast<policy::MinuteOfDay>(hour * 60 + minute), weekday};
}

// Only `enabled` is set; the battery rows expect the other defaults to pause contribution on
// battery and to have no idle requirement.
Policy enabled() {
  Policy p;
  p.enabled = true;
  return p;
}

// Days default to none given, which the rows treat as every day. "22:00" to "06:00" crosses
// midnight.
Policy window(std::string start, std::string end,
              std::optional<std::vector<std::uint8_t>> days = std::nullopt) {
  Policy p = enabled();
  p.active_hours = ActiveHours{std::move(start), std::move(end), std::move(days)};
  return p;
}

Policy idle_minutes(std::uint32_t minutes) {
  Policy p = enabled();
  p.idle_only_minutes = minutes;
  return p;
}

// Each fixture is written as state, owner's request, and whether the keeper itself holds the
// worker.
const Observed running{State::running, Request::none, false};
const Observed starting{State::starting, Request::none, false};
// Paused with no request from the owner and `held` set: the keeper's own pause, which the gate may
// release.
const Observed held{State::paused, Request::none, true};
// Any owner request takes the supervisor out of the keeper's care, so every row using this fixture
// expects nothing.
const Observed owner_paused{State::paused, Request::pause, false};
const Observed owner_stopped{State::down, Request::stop, false};
// Error and down states are out of care too, so only the owner can start the worker again.
const Observed gave_up{State::error, Request::none, false};

// These are the gate's messages exactly as decide passes them through as reasons.
const std::string outside = "outside the active-hours window in policy.json";
const std::string disabled = "contribution is disabled in policy.json";

// The expected actions follow decide's order. Out of care gives nothing. Allowed gives release if
// held and nothing otherwise. Switched off gives stop. Any other refusal gives refresh when held
// and hold when not.
TEST(Decide, Table) {
  const Policy night = window("22:00", "06:00");
  const Policy office = window("09:00", "17:00", std::vector<std::uint8_t>{1, 2, 3, 4, 5});
  Policy off = night;
  off.enabled = false;
  struct Row {
    const char* name;
    Observed observed;
    std::optional<Policy> policy;
    LocalMoment now;
    policy::IdleReading idle;
    Decision expected;
  };
  // Both window ends are exclusive: 06:00 and 17:00 are already outside, while 05:59 is inside. An
  // idle reading of 599,999 ms is reported as 9 minutes, so minutes are rounded down.
  const Row rows[] = {
      {"no limits saved", running, std::nullopt, moment(1, 12, 0), std::nullopt, {}},
      {"held, no limits saved any more",
       held,
       std::nullopt,
       moment(1, 12, 0),
       std::nullopt,
       {Action::release, ""}},
      {"inside a window past midnight", running, night, moment(1, 23, 0), std::nullopt, {}},
      {"early part of a window past midnight", running, night, moment(2, 5, 59), std::nullopt, {}},
      {"window closes", running, night, moment(2, 6, 0), std::nullopt, {Action::hold, outside}},
      {"restart delay outside the window",
       starting,
       night,
       moment(2, 12, 0),
       std::nullopt,
       {Action::hold, outside}},
      {"window opens while held", held, night, moment(2, 22, 0), std::nullopt, {Action::release, ""}},
      {"still outside while held", held, night, moment(2, 12, 0), std::nullopt, {Action::refresh, outside}},
      {"owner paused during a keeper pause", owner_paused, night, moment(2, 22, 0), std::nullopt, {}},
      {"owner paused, window closed", owner_paused, night, moment(2, 12, 0), std::nullopt, {}},
      {"stopped while waiting", owner_stopped, night, moment(2, 22, 0), std::nullopt, {}},
      {"gave up: only the owner starts it again", gave_up, night, moment(2, 22, 0), std::nullopt, {}},
      {"gave up outside the window", gave_up, night, moment(2, 12, 0), std::nullopt, {}},
      {"policy saved in between: window dropped",
       held,
       enabled(),
       moment(2, 12, 0),
       std::nullopt,
       {Action::release, ""}},
      {"policy saved in between: switched off while held",
       held,
       off,
       moment(2, 12, 0),
       std::nullopt,
       {Action::stop, disabled}},
      {"switched off while running", running, off, moment(2, 23, 0), std::nullopt, {Action::stop, disabled}},
      {"weekday set: Saturday", running, office, moment(6, 10, 0), std::nullopt, {Action::hold, outside}},
      {"weekday set: Friday, held", held, office, moment(5, 10, 0), std::nullopt, {Action::release, ""}},
      {"weekday set: Monday before the start",
       running,
       office,
       moment(1, 8, 59),
       std::nullopt,
       {Action::hold, outside}},
      {"weekday set: Monday at the end",
       running,
       office,
       moment(1, 17, 0),
       std::nullopt,
       {Action::hold, outside}},
      {"input under an idle requirement",
       running,
       idle_minutes(10),
       moment(1, 12, 0),
       180000,
       {Action::hold, "machine idle for 3 min; policy requires 10 min"}},
      {"idle long enough while held",
       held,
       idle_minutes(10),
       moment(1, 12, 0),
       600000,
       {Action::release, ""}},
      {"idle not long enough while held",
       held,
       idle_minutes(10),
       moment(1, 12, 0),
       599999,
       {Action::refresh, "machine idle for 9 min; policy requires 10 min"}},
      {"idle time unknown",
       running,
       idle_minutes(10),
       moment(1, 12, 0),
       std::nullopt,
       {Action::hold, "cannot determine machine idle time; policy requires 10 min idle"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // No power reading is passed, so the supply counts as unknown and never holds work back in
    // this table.
    EXPECT_EQ(decide(row.observed, row.policy, row.now, row.idle), row.expected);
  }
}

// Each expected value is {window edge, reading delay}. Out of care, switched off or no limits
// gives an empty wake. The default announcements add nothing for power, so only the window and
// idle cadence appear here.
TEST(NextWake, Table) {
  const Policy night = window("22:00", "06:00");
  const Policy office = window("09:00", "17:00", std::vector<std::uint8_t>{1, 2, 3, 4, 5});
  const Policy monday_night = window("22:00", "06:00", std::vector<std::uint8_t>{1});
  Policy night_idle = night;
  night_idle.idle_only_minutes = 10;
  Policy off = night;
  off.enabled = false;
  struct Row {
    const char* name;
    Observed observed;
    std::optional<Policy> policy;
    std::int64_t now;
    policy::IdleReading idle;
    Wake expected;
  };
  // In "six seconds short" the requirement is 600,000 and the reading 594,000, so the 6,000 still
  // missing beats the regular 30,000. When held outside the window, the idle rule is not reached,
  // so only the edge is set.
  const Row rows[] = {
      {"no limits saved", running, std::nullopt, at(0, 12, 0), std::nullopt, {}},
      {"no window, no idle requirement", running, enabled(), at(0, 12, 0), std::nullopt, {}},
      {"switched off", running, off, at(0, 12, 0), std::nullopt, {}},
      {"inside a window past midnight", running, night, at(0, 23, 0), std::nullopt, {at(1, 6, 0), {}}},
      {"seconds before the end", running, night, at(1, 5, 59, 30), std::nullopt, {at(1, 6, 0), {}}},
      {"held until it opens", held, night, at(1, 6, 0), std::nullopt, {at(1, 22, 0), {}}},
      {"Friday evening to Monday morning", held, office, at(4, 17, 0), std::nullopt, {at(7, 9, 0), {}}},
      {"one weekday past midnight: the day ends it",
       running,
       monday_night,
       at(0, 23, 0),
       std::nullopt,
       {at(1, 0, 0), {}}},
      {"one weekday: the early part", held, monday_night, at(0, 3, 0), std::nullopt, {at(0, 6, 0), {}}},
      {"owner paused", owner_paused, night, at(0, 23, 0), std::nullopt, {}},
      {"stopped", owner_stopped, night, at(0, 23, 0), std::nullopt, {}},
      {"gave up", gave_up, night_idle, at(0, 23, 0), 0, {}},
      {"a window that does not compile", held, window("25:00", "06:00"), at(0, 12, 0), std::nullopt, {}},
      {"running under an idle requirement", running, idle_minutes(10), at(0, 12, 0), 0, {{}, 2000}},
      {"waiting for idle", held, idle_minutes(10), at(0, 12, 0), 180000, {{}, 30000}},
      {"waiting, six seconds short", held, idle_minutes(10), at(0, 12, 0), 594000, {{}, 6000}},
      {"waiting, idle time unknown", held, idle_minutes(10), at(0, 12, 0), std::nullopt, {{}, 30000}},
      {"idle and window, inside", running, night_idle, at(0, 23, 0), 0, {at(1, 6, 0), 2000}},
      {"idle and window, held outside: only the edge",
       held,
       night_idle,
       at(0, 12, 0),
       std::nullopt,
       {at(0, 22, 0), {}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(next_wake(row.observed, row.policy, row.now, utc, row.idle), row.expected);
  }
}

// The window is checked before the battery. Outside the window the window's message is the reason,
// even on battery.
TEST(Decide, OnBattery) {
  const std::string on_battery = "running on battery; policy pauses contribution on battery";
  Policy anywhere = enabled();
  anywhere.pause_on_battery = false;
  struct Row {
    const char* name;
    Observed observed;
    Policy policy;
    policy::PowerReading on_battery;
    Decision expected;
  };
  const Row rows[] = {
      {"running, goes on battery", running, enabled(), true, {Action::hold, on_battery}},
      {"held on battery", held, enabled(), true, {Action::refresh, on_battery}},
      {"held, mains again", held, enabled(), false, {Action::release, ""}},
      {"running on mains", running, enabled(), false, {}},
      {"supply unknown", running, enabled(), std::nullopt, {}},
      {"the owner lets it work on battery", running, anywhere, true, {}},
      {"outside the window the window speaks",
       running,
       window("22:00", "06:00"),
       true,
       {Action::hold, outside}},
      {"owner paused", owner_paused, enabled(), true, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row is Monday noon with no idle reading, and no row has an idle requirement, so only
    // the power reading can change the answer.
    EXPECT_EQ(decide(row.observed, row.policy, moment(1, 12, 0), std::nullopt, row.on_battery), row.expected);
  }
}

// Where the idle monitor or the power daemon announces changes, the keeper
// waits for them instead of reading at a cadence.
TEST(NextWake, WhereSourcesAnnounce) {
  using platform::Announces;
  using platform::PowerNews;
  // `monitor` announces idle changes only, `daemon` announces power only, `unannounced` means
  // power must be polled, and `both` announces idle and power.
  const Announces monitor{.idle = true, .power = PowerNews::none};
  const Announces daemon{.idle = false, .power = PowerNews::announced};
  const Announces unannounced{.idle = false, .power = PowerNews::unannounced};
  const Announces both{.idle = true, .power = PowerNews::announced};
  Policy night_idle = window("22:00", "06:00");
  night_idle.idle_only_minutes = 10;
  // Turning the battery rule off leaves the idle announcements alone in the expected wake.
  Policy idle_anywhere = idle_minutes(10);
  idle_anywhere.pause_on_battery = false;
  // These expected wakes set only `tell`: the keeper waits to be told instead of reading at a
  // cadence.
  const Wake tell_input{{}, {}, {.input = true}};
  const Wake tell_ten_minutes{{}, {}, {.idle_reaches_ms = 600000}};
  const Wake tell_power{{}, {}, {.power = true}};
  struct Row {
    const char* name;
    Observed observed;
    Policy policy;
    std::int64_t now;
    policy::IdleReading idle;
    Announces announces;
    Wake expected;
  };
  // With the requirement already met while held, nothing is asked for. In "both, with the idle
  // cadence", the polled battery sets 30,000 first, and earliest with the running idle cadence of
  // 2,000 then gives 2,000.
  const Row rows[] = {
      {"running: the next input", running, idle_anywhere, at(0, 12, 0), 0, monitor, tell_input},
      {"waiting: the requirement met", held, idle_anywhere, at(0, 12, 0), 180000, monitor, tell_ten_minutes},
      {"waiting, idle time unknown", held, idle_anywhere, at(0, 12, 0), std::nullopt, monitor,
       tell_ten_minutes},
      {"held for another reason with the requirement met",
       held,
       idle_anywhere,
       at(0, 12, 0),
       600000,
       monitor,
       {}},
      {"no idle requirement: nothing to hear", running, enabled(), at(0, 12, 0), 0, monitor, {}},
      {"power announced", running, enabled(), at(0, 12, 0), std::nullopt, daemon, tell_power},
      {"power announced, held", held, enabled(), at(0, 12, 0), std::nullopt, daemon, tell_power},
      {"power nobody announces: read at a cadence",
       running,
       enabled(),
       at(0, 12, 0),
       std::nullopt,
       unannounced,
       {{}, 30000}},
      {"both, with the idle cadence for the battery",
       running,
       idle_minutes(10),
       at(0, 12, 0),
       0,
       unannounced,
       {{}, 2000}},
      {"both announced",
       running,
       idle_minutes(10),
       at(0, 12, 0),
       0,
       both,
       {{}, {}, {.input = true, .power = true}}},
      {"the owner lets it work on battery", running, idle_anywhere, at(0, 12, 0), 0, both, tell_input},
      {"inside the window: the edge and the input",
       running,
       night_idle,
       at(0, 23, 0),
       0,
       both,
       {at(1, 6, 0), {}, {.input = true, .power = true}}},
      {"outside the window: only the edge",
       held,
       night_idle,
       at(0, 12, 0),
       std::nullopt,
       both,
       {at(0, 22, 0), {}}},
      {"owner paused", owner_paused, idle_minutes(10), at(0, 12, 0), 0, both, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(next_wake(row.observed, row.policy, row.now, utc, row.idle, row.announces), row.expected);
  }
}

// Trace from 01:00: probes at 01:01, 01:31 and 02:01 of the real clock. The last reads 03:01
// local, which is inside, so the minutes between 01:31 and 02:01 are bisected down to 02:00, the
// jump.
TEST(NextWindowEdge, ClockMovedForwardFindsTheFirstMinuteInside) {
  // At 02:00 local the clock jumps to 03:00: a window from 02:30 begins at
  // that jump, not at a 02:30 that never comes.
  const std::int64_t jump = at(0, 2, 0);
  // From the jump onward, an hour is added to every reading, so local time runs one hour ahead.
  const LocalTime summer = [jump](std::int64_t s) {
    return policy::utc_moment_at(s * 1000 >= jump ? s + 3600 : s);
  };
  EXPECT_EQ(next_window_edge(ActiveHours{"02:30", "06:00", std::nullopt}, at(0, 1, 0), summer), jump);
  // The end comes an hour early on the real clock.
  EXPECT_EQ(next_window_edge(ActiveHours{"02:30", "06:00", std::nullopt}, jump, summer), at(0, 5, 0));
}

// Monday 7 December 2026 is weekday 1.
TEST(NextWindowOpening, Table) {
  struct Row {
    const char* name;
    ActiveHours hours;
    std::int64_t now;
    std::optional<std::int64_t> expected;
  };
  // The opening minute itself counts as inside, so the next opening is tomorrow's. Wednesday-only
  // from inside on day 2 reaches day 9. An hour written without its leading zero is expected to
  // give nothing.
  const Row rows[] = {
      {"before today's opening", {"09:00", "17:00", std::nullopt}, at(0, 8, 0), at(0, 9, 0)},
      {"inside: tomorrow's opening", {"09:00", "17:00", std::nullopt}, at(0, 12, 0), at(1, 9, 0)},
      {"at the opening minute: the next one", {"09:00", "17:00", std::nullopt}, at(0, 9, 0), at(1, 9, 0)},
      {"after the close", {"09:00", "17:00", std::nullopt}, at(0, 17, 0), at(1, 9, 0)},
      {"past midnight, inside after midnight", {"22:00", "06:00", std::nullopt}, at(1, 2, 0), at(1, 22, 0)},
      {"weekdays only, on Friday evening", {"09:00", "17:00", {{1, 2, 3, 4, 5}}}, at(4, 18, 0), at(7, 9, 0)},
      {"Wednesdays only, on Wednesday inside", {"09:00", "17:00", {{3}}}, at(2, 10, 0), at(9, 9, 0)},
      {"a window that does not compile", {"9:00", "17:00", std::nullopt}, at(0, 8, 0), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(next_window_opening(row.hours, row.now, utc), row.expected);
  }
}

// A stopped intent gives nothing with no reason, whatever the limits or enrolment. Limits are
// checked before enrolment, so missing limits are reported ahead of a missing enrolment.
TEST(RestoreDecision, Table) {
  Policy off;
  off.enabled = false;
  struct Row {
    const char* name;
    Intent intent;
    std::optional<Policy> policy;
    bool enrolled;
    RestoreDecision expected;
  };
  const Row rows[] = {
      {"contributing", Intent::contributing(), enabled(), true, {Restore::start, ""}},
      {"contributing under a window",
       Intent::contributing(),
       window("22:00", "06:00"),
       true,
       {Restore::start, ""}},
      {"paused", Intent::paused(), enabled(), true, {Restore::stay_paused, ""}},
      {"paused until a moment", Intent::paused(at(0, 14, 0)), enabled(), true, {Restore::stay_paused, ""}},
      {"stopped", Intent::stopped(), enabled(), true, {}},
      {"stopped, not enrolled, no limits", Intent::stopped(), std::nullopt, false, {}},
      {"contribution off",
       Intent::contributing(),
       off,
       true,
       {Restore::nothing, "contribution is off in your limits"}},
      {"no limits saved",
       Intent::contributing(),
       std::nullopt,
       true,
       {Restore::nothing, "contribution is off in your limits"}},
      {"not enrolled",
       Intent::contributing(),
       enabled(),
       false,
       {Restore::nothing, "this computer is not enrolled"}},
      {"paused, not enrolled",
       Intent::paused(),
       enabled(),
       false,
       {Restore::nothing, "this computer is not enrolled"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(restore_decision(row.intent, row.policy, row.enrolled), row.expected);
  }
}

TEST(NextChangeAt, Table) {
  Policy off = window("22:00", "06:00");
  off.enabled = false;
  struct Row {
    const char* name;
    Intent intent;
    std::optional<Policy> policy;
    std::optional<std::int64_t> expected;
  };
  // Monday noon, which is before the night window and inside the 09:00 to 13:00 window.
  const std::int64_t now = at(0, 12, 0);
  // A timed pause gives its end. While contributing, the answer is the next edge, whichever way it
  // turns: the night window's opening at 22:00, or the day window's close at 13:00.
  const Row rows[] = {
      {"paused until a moment", Intent::paused(at(0, 14, 0)), window("22:00", "06:00"), at(0, 14, 0)},
      {"paused until resumed", Intent::paused(), window("22:00", "06:00"), std::nullopt},
      {"contributing under a window: its next edge", Intent::contributing(), window("22:00", "06:00"),
       at(0, 22, 0)},
      {"contributing inside a window: its close", Intent::contributing(), window("09:00", "13:00"),
       at(0, 13, 0)},
      {"contributing without a window", Intent::contributing(), idle_minutes(10), std::nullopt},
      {"contributing with contribution off", Intent::contributing(), off, std::nullopt},
      {"contributing with no limits", Intent::contributing(), std::nullopt, std::nullopt},
      {"stopped", Intent::stopped(), window("22:00", "06:00"), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(next_change_at(row.intent, row.policy, now, utc), row.expected);
  }
}

// An absent field counts as missing, not as zero, so the other side's value wins. Flags are
// combined with OR, and the idle target takes the smaller value, 30,000.
TEST(Earliest, FieldByField) {
  EXPECT_EQ(earliest({}, {}), Wake{});
  // Each side supplies the field the other lacks, so the result has both.
  EXPECT_EQ(earliest({5, {}}, {{}, 2000}), (Wake{5, 2000}));
  EXPECT_EQ(earliest({5, 30000}, {3, 2000}), (Wake{3, 2000}));
  EXPECT_EQ(earliest({3, 2000}, {5, 30000}), (Wake{3, 2000}));
  EXPECT_EQ(earliest({{}, {}, {.input = true, .idle_reaches_ms = 60000}},
                     {{}, {}, {.idle_reaches_ms = 30000, .power = true}}),
            (Wake{{}, {}, {.input = true, .idle_reaches_ms = 30000, .power = true}}));
}

}  // namespace
}  // namespace zelm::keeper
