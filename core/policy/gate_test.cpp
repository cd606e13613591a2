/*
 * Tests time parsing, window compilation, the gate's rules and messages, evaluate_gate's sources
 * of readings, and the conversion of Unix seconds to a local time of day and weekday. Most tests
 * are tables of rows run under SCOPED_TRACE so a failure names its row. gate is tested as a pure
 * function with explicit moments and readings; evaluate_gate is tested with fixed readings, with a
 * cleared environment where nothing can be measured, and against a fake desktop whose idle time
 * and battery state the test sets. Local-time tests switch the process time zone for the duration
 * of each row.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "policy/gate.hpp"
#include "zelm/testing/env_guard.hpp"
#include "zelm/testing/fake_desktop.hpp"

namespace zelm::policy {
namespace {

using Days = std::optional<std::vector<std::uint8_t>>;

// The leading plus sign may replace the first digit of either field: "+7:30" is 7 * 60 + 30 = 450
// and "09:+5" is 9 * 60 + 5 = 545.
TEST(ParseHhmm, AcceptsTwoDigitsColonTwoDigits) {
  struct Row {
    const char* value;
    MinuteOfDay expected;
  };
  const Row rows[] = {
      {"00:00", 0}, {"07:30", 450}, {"+7:30", 450}, {"23:59", 1439}, {"09:+5", 545}, {"+0:+0", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(parse_hhmm("activeHours.start", row.value), row.expected);
  }
}

// Checks run in the order format, hour digits, minute digits, range, and the first that fails
// decides the message; the later rows check how control, invisible and malformed bytes are quoted
// in it.
TEST(ParseHhmm, RefusesWithTheFirstFailingCheck) {
  struct Row {
    const char* field;
    std::string value;
    const char* expected;
  };
  const Row rows[] = {
      {"activeHours.start", "7:00", R"(activeHours.start must be HH:MM; got "7:00")"},
      {"activeHours.start", "07:00:00", R"(activeHours.start must be HH:MM; got "07:00:00")"},
      {"activeHours.start", "0700", R"(activeHours.start must be HH:MM; got "0700")"},
      {"activeHours.end", "", R"(activeHours.end must be HH:MM; got "")"},
      {"activeHours.end", "12:3:", R"(activeHours.end must be HH:MM; got "12:3:")"},
      {"activeHours.end", "::::0", R"(activeHours.end must be HH:MM; got "::::0")"},
      {"activeHours.start", "ab:00", R"(activeHours.start has a non-numeric hour: "ab:00")"},
      {"activeHours.start", "-1:00", R"(activeHours.start has a non-numeric hour: "-1:00")"},
      {"activeHours.start", " 7:00", R"(activeHours.start has a non-numeric hour: " 7:00")"},
      {"activeHours.start", "7+:00", R"(activeHours.start has a non-numeric hour: "7+:00")"},
      {"activeHours.start", "++:00", R"(activeHours.start has a non-numeric hour: "++:00")"},
      // The hour is checked before the minute.
      {"activeHours.start", "xx:yy", R"(activeHours.start has a non-numeric hour: "xx:yy")"},
      {"activeHours.end", "07:x5", R"(activeHours.end has a non-numeric minute: "07:x5")"},
      {"activeHours.end", "99:x5", R"(activeHours.end has a non-numeric minute: "99:x5")"},
      {"activeHours.start", "24:00", R"(activeHours.start is not a valid time of day: "24:00")"},
      {"activeHours.end", "12:60", R"(activeHours.end is not a valid time of day: "12:60")"},
      {"activeHours.end", "99:99", R"(activeHours.end is not a valid time of day: "99:99")"},
      // Quoting of the value in the message.
      {"activeHours.start", "a\"b\\c", R"(activeHours.start must be HH:MM; got "a\"b\\c")"},
      {"activeHours.start", "\n\t\r", R"(activeHours.start must be HH:MM; got "\n\t\r")"},
      {"activeHours.start", std::string("0\0:00", 5),
       R"(activeHours.start has a non-numeric hour: "0\0:00")"},
      {"activeHours.start", "\x1b:00", R"(activeHours.start must be HH:MM; got "\u{1b}:00")"},
      {"activeHours.start", "\x7f\x01:00", R"(activeHours.start has a non-numeric hour: "\u{7f}\u{1}:00")"},
      {"activeHours.start", "é:00", R"(activeHours.start has a non-numeric hour: "é:00")"},
      {"activeHours.start", "日本", R"(activeHours.start must be HH:MM; got "日本")"},
      {"activeHours.start", "\u200b9:00", R"(activeHours.start must be HH:MM; got "\u{200b}9:00")"},
      {"activeHours.start", "\u00a0\u00ad", R"(activeHours.start must be HH:MM; got "\u{a0}\u{ad}")"},
      {"activeHours.start", "\u2028", R"(activeHours.start must be HH:MM; got "\u{2028}")"},
      {"activeHours.start", "\xff\xfe:00", R"(activeHours.start has a non-numeric hour: "\xff\xfe:00")"},
      {"activeHours.start", "\xc3", R"(activeHours.start must be HH:MM; got "\xc3")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    const auto parsed = parse_hhmm(row.field, row.value);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), row.expected);
  }
}

// An empty days list compiles to no filter, the same as absent days; duplicates are dropped
// keeping first-seen order, so {5, 1, 1, 3, 5} becomes {5, 1, 3}.
TEST(Compile, BuildsTheWindowAndItsWeekdays) {
  struct Row {
    const char* name;
    ActiveHours hours;
    CompiledHours expected;
  };
  const Row rows[] = {
      {"no days", {"09:00", "17:00", std::nullopt}, {540, 1020, std::nullopt}},
      {"empty days mean every day",
       {"09:00", "17:00", std::vector<std::uint8_t>{}},
       {540, 1020, std::nullopt}},
      {"duplicates removed in first-seen order",
       {"22:00", "06:00", std::vector<std::uint8_t>{5, 1, 1, 3, 5}},
       {1320, 360, std::vector<std::uint8_t>{5, 1, 3}}},
      {"every weekday",
       {"00:00", "00:01", std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7}},
       {0, 1, std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.hours.compile(), row.expected);
  }
}

// Start is parsed before end, so when both are bad the start is named; day values are checked in
// list order, so the first out-of-range value is reported.
TEST(Compile, RefusesWithTheFirstFailure) {
  const std::string differ =
      "activeHours.start and activeHours.end must differ; omit activeHours to allow all day";
  const std::string days = "activeHours.days values must be 1 (Monday) through 7 (Sunday); got ";
  struct Row {
    const char* name;
    ActiveHours hours;
    std::string expected;
  };
  const Row rows[] = {
      {"empty window", {"", "", std::nullopt}, R"(activeHours.start must be HH:MM; got "")"},
      {"bad end", {"09:00", "9", std::nullopt}, R"(activeHours.end must be HH:MM; got "9")"},
      {"start before end", {"7:00", "9", std::nullopt}, R"(activeHours.start must be HH:MM; got "7:00")"},
      {"equal times", {"22:00", "22:00", std::nullopt}, differ},
      {"midnight to midnight", {"00:00", "00:00", std::nullopt}, differ},
      {"equal as minutes", {"+9:00", "09:00", std::vector<std::uint8_t>{9}}, differ},
      {"day 0", {"09:00", "17:00", std::vector<std::uint8_t>{0}}, days + "0"},
      {"day 8", {"09:00", "17:00", std::vector<std::uint8_t>{8}}, days + "8"},
      {"first bad day named", {"09:00", "17:00", std::vector<std::uint8_t>{9, 0}}, days + "9"},
      {"after good days", {"09:00", "17:00", std::vector<std::uint8_t>{1, 7, 255}}, days + "255"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto compiled = row.hours.compile();
    ASSERT_FALSE(compiled.has_value());
    EXPECT_EQ(compiled.error(), row.expected);
  }
}

// Minutes since midnight, so at(9, 0) is 540.
MinuteOfDay at(int hour, int minute) { return static_cast<MinuteOfDay>(hour * 60 + minute); }

// A policy that is enabled and has only the given window and idle requirement set; every other
// field keeps its default.
Policy enabled_with(std::optional<ActiveHours> hours, std::uint32_t idle_minutes = 0) {
  Policy p;
  p.enabled = true;
  p.active_hours = std::move(hours);
  p.idle_only_minutes = idle_minutes;
  return p;
}

// Weekdays are numbered Monday 1 through Sunday 7.
constexpr Weekday monday = 1, friday = 5, saturday = 6, sunday = 7;

// Windows are half open: the start minute is inside and the end minute is outside. A weekday
// filter applies to the day of the moment itself, so Friday's 22:00 to 06:00 window does not admit
// 02:00 on Saturday.
TEST(Gate, ActiveHoursWindows) {
  const ActiveHours day{"09:00", "17:00", std::nullopt};
  const ActiveHours night{"22:00", "06:00", std::nullopt};
  const ActiveHours friday_night{"22:00", "06:00", std::vector<std::uint8_t>{5}};
  const ActiveHours weekend{"09:00", "17:00", std::vector<std::uint8_t>{6, 7}};
  const ActiveHours every_day{"09:00", "17:00", std::vector<std::uint8_t>{}};
  const ActiveHours broken{"9", "17:00", std::nullopt};
  const ActiveHours stored_bad_day{"09:00", "17:00", std::vector<std::uint8_t>{0}};
  const auto allow = GateDecision::allow();
  const auto outside = GateDecision::outside_active_hours();
  struct Row {
    const char* name;
    const ActiveHours& hours;
    LocalMoment moment;
    GateDecision expected;
  };
  const Row rows[] = {
      {"day 08:59", day, {at(8, 59), monday}, outside},
      {"day 09:00", day, {at(9, 0), monday}, allow},
      {"day 16:59", day, {at(16, 59), monday}, allow},
      {"day 17:00", day, {at(17, 0), monday}, outside},
      {"night 21:59", night, {at(21, 59), monday}, outside},
      {"night 22:00", night, {at(22, 0), monday}, allow},
      {"night 00:00", night, {at(0, 0), monday}, allow},
      {"night 05:59", night, {at(5, 59), monday}, allow},
      {"night 06:00", night, {at(6, 0), monday}, outside},
      {"night 12:00", night, {at(12, 0), monday}, outside},
      {"friday night, friday 23:00", friday_night, {at(23, 0), friday}, allow},
      {"friday night, friday 02:00", friday_night, {at(2, 0), friday}, allow},
      {"friday night, saturday 02:00", friday_night, {at(2, 0), saturday}, outside},
      {"friday night, thursday 23:00", friday_night, {at(23, 0), 4}, outside},
      {"weekend on sunday", weekend, {at(10, 0), sunday}, allow},
      {"weekend on saturday", weekend, {at(10, 0), saturday}, allow},
      {"weekend on monday", weekend, {at(10, 0), monday}, outside},
      {"weekend on sunday before the start", weekend, {at(8, 0), sunday}, outside},
      {"empty days on monday", every_day, {at(10, 0), monday}, allow},
      {"window that does not compile", broken, {at(10, 0), monday}, outside},
      {"stored day outside 1..7", stored_bad_day, {at(10, 0), monday}, outside},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Idle time 0 with no idle requirement, so only the window decides.
    EXPECT_EQ(gate(enabled_with(row.hours), row.moment, 0), row.expected);
  }
}

// Idle readings are milliseconds and the requirement is minutes. 299999 ms is floored to 4
// minutes, short of 5; the largest requirement times 60000 still fits in 64 bits, and one
// millisecond short floors to 4294967294 minutes.
TEST(Gate, IdleRequirement) {
  struct Row {
    const char* name;
    std::uint32_t required;
    IdleReading idle;
    GateDecision expected;
  };
  const Row rows[] = {
      {"no requirement, no reading", 0, std::nullopt, GateDecision::allow()},
      {"no requirement, just touched", 0, 0, GateDecision::allow()},
      {"no reading", 5, std::nullopt, GateDecision::not_idle(std::nullopt, 5)},
      {"one ms short", 5, 299999, GateDecision::not_idle(4, 5)},
      {"exactly enough", 5, 300000, GateDecision::allow()},
      {"more than enough", 5, 10'000'000, GateDecision::allow()},
      {"not idle at all", 5, 0, GateDecision::not_idle(0, 5)},
      {"largest requirement", std::numeric_limits<std::uint32_t>::max(),
       std::uint64_t{4294967295} * 60000 - 1,
       GateDecision::not_idle(4294967294, std::numeric_limits<std::uint32_t>::max())},
      {"largest requirement met", std::numeric_limits<std::uint32_t>::max(),
       std::uint64_t{4294967295} * 60000, GateDecision::allow()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(gate(enabled_with(std::nullopt, row.required), {at(12, 0), monday}, row.idle), row.expected);
  }
}

// Every row requires 2 idle minutes and the 09:00 to 17:00 window; disabled wins over everything,
// then the window, then the battery, then idle time.
TEST(Gate, FirstRefusingRuleWins) {
  const ActiveHours day{"09:00", "17:00", std::nullopt};
  struct Row {
    const char* name;
    bool enabled;
    LocalMoment moment;
    IdleReading idle;
    PowerReading on_battery;
    GateDecision expected;
  };
  const Row rows[] = {
      {"disabled, all else fine", false, {at(10, 0), monday}, 600000, false, GateDecision::disabled()},
      {"disabled and outside", false, {at(20, 0), monday}, std::nullopt, false, GateDecision::disabled()},
      {"disabled on battery", false, {at(10, 0), monday}, 600000, true, GateDecision::disabled()},
      {"outside and not idle", true, {at(20, 0), monday}, 0, false, GateDecision::outside_active_hours()},
      {"outside on battery", true, {at(20, 0), monday}, 600000, true, GateDecision::outside_active_hours()},
      {"inside, on battery, not idle", true, {at(10, 0), monday}, 0, true, GateDecision::on_battery()},
      {"inside, not idle", true, {at(10, 0), monday}, 60000, false, GateDecision::not_idle(1, 2)},
      {"inside, idle", true, {at(10, 0), monday}, 120000, false, GateDecision::allow()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Policy p = enabled_with(day, 2);
    p.enabled = row.enabled;
    EXPECT_EQ(gate(p, row.moment, row.idle, row.on_battery), row.expected);
  }
}

// With no window and no idle requirement, only the battery rule can refuse; an unknown supply or
// pause_on_battery switched off allows.
TEST(Gate, BatteryRule) {
  struct Row {
    const char* name;
    bool pause_on_battery;
    PowerReading on_battery;
    GateDecision expected;
  };
  const Row rows[] = {
      {"on battery", true, true, GateDecision::on_battery()},
      {"on mains", true, false, GateDecision::allow()},
      {"unknown supply never holds work back", true, std::nullopt, GateDecision::allow()},
      {"the owner lets it work on battery", false, true, GateDecision::allow()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Policy p = enabled_with(std::nullopt);
    p.pause_on_battery = row.pause_on_battery;
    EXPECT_EQ(gate(p, {at(12, 0), monday}, std::nullopt, row.on_battery), row.expected);
  }
  // Without a power reading the gate judges as before the rule existed.
  EXPECT_EQ(gate(enabled_with(std::nullopt), {at(12, 0), monday}, std::nullopt), GateDecision::allow());
}

// A not_idle decision without a reading says the idle time could not be determined; with one it
// reports the floored minutes.
TEST(GateDecision, Messages) {
  struct Row {
    GateDecision decision;
    const char* expected;
  };
  const Row rows[] = {
      {GateDecision::allow(), "spawn allowed"},
      {GateDecision::disabled(), "contribution is disabled in policy.json"},
      {GateDecision::outside_active_hours(), "outside the active-hours window in policy.json"},
      {GateDecision::on_battery(), "running on battery; policy pauses contribution on battery"},
      {GateDecision::not_idle(std::nullopt, 5),
       "cannot determine machine idle time; policy requires 5 min idle"},
      {GateDecision::not_idle(4, 5), "machine idle for 4 min; policy requires 5 min"},
      {GateDecision::not_idle(0, 4294967295), "machine idle for 0 min; policy requires 4294967295 min"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(row.decision.message(), row.expected);
  }
}

// Every row judges at noon on a Monday with fixed readings, so only the policy and the readings
// decide.
TEST(EvaluateGate, RefusalsCarryTheirCodeAndMessage) {
  const LocalMoment noon{at(12, 0), monday};
  Policy disabled;
  const Policy outside = enabled_with(ActiveHours{"22:00", "06:00", std::nullopt});
  const Policy needs_idle = enabled_with(std::nullopt, 5);
  struct Row {
    const char* name;
    std::optional<Policy> policy;
    IdleSource idle;
    std::optional<Refusal> expected;
  };
  const Row rows[] = {
      {"no policy", std::nullopt, FixedIdle{std::nullopt}, std::nullopt},
      {"enabled, no limits", enabled_with(std::nullopt), FixedIdle{std::nullopt}, std::nullopt},
      {"disabled", disabled, FixedIdle{600000},
       Refusal{RefusalKind::policy_disabled, "contribution is disabled in policy.json"}},
      {"outside", outside, FixedIdle{600000},
       Refusal{RefusalKind::outside_active_hours, "outside the active-hours window in policy.json"}},
      {"no reading", needs_idle, FixedIdle{std::nullopt},
       Refusal{RefusalKind::not_idle, "cannot determine machine idle time; policy requires 5 min idle"}},
      {"short", needs_idle, FixedIdle{299999},
       Refusal{RefusalKind::not_idle, "machine idle for 4 min; policy requires 5 min"}},
      {"long enough", needs_idle, FixedIdle{300000}, std::nullopt},
      {"on battery", needs_idle, FixedIdle{300000, true},
       Refusal{RefusalKind::on_battery, "running on battery; policy pauses contribution on battery"}},
      {"on mains", needs_idle, FixedIdle{300000, false}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = evaluate_gate(row.policy, noon, row.idle);
    if (!row.expected) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *row.expected);
    }
  }
}

// A refusal's code comes from code_of for its kind.
TEST(EvaluateGate, CodesOfTheRefusalKinds) {
  EXPECT_EQ((Refusal{RefusalKind::policy_disabled, ""}.code()), "POLICY_DISABLED");
  EXPECT_EQ((Refusal{RefusalKind::outside_active_hours, ""}.code()), "OUTSIDE_ACTIVE_HOURS");
  EXPECT_EQ((Refusal{RefusalKind::not_idle, ""}.code()), "NOT_IDLE");
  EXPECT_EQ((Refusal{RefusalKind::on_battery, ""}.code()), "ON_BATTERY");
}

// With no policy even a midnight moment and zero idle time allow, and with MeasureIdleNow nothing
// is measured.
TEST(EvaluateGate, NoPolicyAllowsWhateverTheClockAndIdleTime) {
  EXPECT_TRUE(evaluate_gate(std::nullopt, std::nullopt, MeasureIdleNow{}).has_value());
  EXPECT_TRUE(evaluate_gate(std::nullopt, LocalMoment{at(3, 0), sunday}, FixedIdle{0}).has_value());
}

// Pointing both buses at an unusable address and removing DISPLAY leaves the platform no way to
// measure idle time.
TEST(EvaluateGate, MeasuringIdleTimeWithoutADisplayGivesNoReading) {
  zelm::testing::EnvGuard env;
  env.set("DBUS_SESSION_BUS_ADDRESS", zelm::testing::no_bus);
  env.set("DBUS_SYSTEM_BUS_ADDRESS", zelm::testing::no_bus);
  env.unset("DISPLAY");
  const auto result =
      evaluate_gate(enabled_with(std::nullopt, 5), LocalMoment{at(12, 0), monday}, MeasureIdleNow{});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (Refusal{RefusalKind::not_idle,
                                     "cannot determine machine idle time; policy requires 5 min idle"}));
  // Without an idle requirement work may start (whatever this machine's own
  // power supply says).
  Policy anywhere = enabled_with(std::nullopt);
  anywhere.pause_on_battery = false;
  // pause_on_battery is off and no idle time is required, so nothing measured can refuse.
  EXPECT_TRUE(evaluate_gate(anywhere, LocalMoment{at(12, 0), monday}, MeasureIdleNow{}));
}

// The fake desktop's services answer the real measurement calls; 360000 ms is 6 minutes, which
// meets the 5-minute requirement, so only the battery refuses until it is switched off, and
// "input" then drops idle time to 0.
TEST(EvaluateGate, MeasuringReadsTheDesktopsIdleTimeAndThePowerDaemon) {
  zelm::testing::FakeDesktop desktop;
  auto& mutter = desktop.start("mutter");
  ASSERT_EQ(mutter.send("idle 360000"), "ok");
  auto& upower = desktop.start("upower");
  ASSERT_EQ(upower.send("battery 1"), "ok");
  zelm::testing::EnvGuard env;
  // Exports the fake desktop's environment so the platform's measurement calls reach its services.
  for (const std::string& var : desktop.env()) {
    const auto eq = var.find('=');
    env.set(var.substr(0, eq), var.substr(eq + 1));
  }
  const Policy needs_idle = enabled_with(std::nullopt, 5);
  const LocalMoment noon{at(12, 0), monday};
  EXPECT_EQ(evaluate_gate(needs_idle, noon, MeasureIdleNow{}),
            std::unexpected(Refusal{RefusalKind::on_battery,
                                    "running on battery; policy pauses contribution on battery"}));
  ASSERT_EQ(upower.send("battery 0"), "ok");
  EXPECT_TRUE(evaluate_gate(needs_idle, noon, MeasureIdleNow{}).has_value());
  ASSERT_EQ(mutter.send("input"), "ok");
  EXPECT_EQ(evaluate_gate(needs_idle, noon, MeasureIdleNow{}),
            std::unexpected(Refusal{RefusalKind::not_idle, "machine idle for 0 min; policy requires 5 min"}));
}

TEST(EvaluateGate, WithoutAFixedMomentJudgesByTheLocalClock) {
  // Windows that hold every minute but one: whatever the clock says, the
  // answer must match the window that contains the current minute. The
  // minute may turn between the two readings, so a mismatch is retried once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const LocalMoment now = local_moment();
    // Wraps 23:59 to 00:00 so the next minute stays within the day.
    const auto next = static_cast<MinuteOfDay>((now.minute_of_day + 1) % 1440);
    const auto text = [](MinuteOfDay m) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "%02d:%02d", m / 60, m % 60);
      return std::string(buf);
    };
    // [now, now+1) contains now; [now+1, now) does not.
    const Policy inside = enabled_with(ActiveHours{text(now.minute_of_day), text(next), std::nullopt});
    const Policy outside = enabled_with(ActiveHours{text(next), text(now.minute_of_day), std::nullopt});
    const auto in = evaluate_gate(inside, std::nullopt, FixedIdle{std::nullopt});
    const auto out = evaluate_gate(outside, std::nullopt, FixedIdle{std::nullopt});
    // If the minute changed while the gate was being evaluated, the windows were built for the
    // wrong minute and the attempt is repeated.
    if (local_moment() != now) continue;
    EXPECT_TRUE(in.has_value());
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, RefusalKind::outside_active_hours);
    return;
  }
  FAIL() << "the minute turned twice during the test";
}

using zelm::testing::ScopedTimeZone;

// A POSIX TZ string such as EST5 is five hours behind UTC, so second 0, Thursday 00:00 in UTC, is
// Wednesday 19:00; IST-5:30 is five and a half hours ahead, giving 05:30.
TEST(LocalMoment, LocalTimeOfDayAndWeekday) {
  struct Row {
    const char* zone;
    std::int64_t seconds;
    LocalMoment expected;
  };
  const Row rows[] = {
      {"UTC0", 0, {0, 4}},                           // Thursday 1970-01-01 00:00
      {"UTC0", 259200 + 59, {0, sunday}},            // Sunday becomes 7
      {"UTC0", 259200 + 86400 + 61, {1, monday}},    // Monday 00:01
      {"EST5", 0, {at(19, 0), 3}},                   // Wednesday evening
      {"IST-5:30", 0, {at(5, 30), 4}},               // half-hour offset
      {"UTC0", 1718454896, {at(12, 34), saturday}},  // 2024-06-15 12:34:56
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.zone) + " at " + std::to_string(row.seconds));
    ScopedTimeZone zone(row.zone);
    EXPECT_EQ(local_moment_at(row.seconds), row.expected);
  }
}

// Such extremes cannot be converted to a local calendar, so local_moment_at returns the UTC
// arithmetic result whatever the zone.
TEST(LocalMoment, FallsBackToUtcWhenLocalConversionFails) {
  // No local calendar holds these years; the fall-back uses plain arithmetic.
  ScopedTimeZone zone("EST5");
  EXPECT_EQ(local_moment_at(std::numeric_limits<std::int64_t>::max()), (LocalMoment{930, sunday}));
  EXPECT_EQ(local_moment_at(std::numeric_limits<std::int64_t>::min()), (LocalMoment{0, 4}));
}

// 86399 seconds is minute 1439 of day 0, a Thursday (4); 86400 starts Friday (5); 259200 is three
// days later, giving (3 + 3) % 7 + 1 = 7, Sunday.
TEST(LocalMoment, UtcArithmetic) {
  struct Row {
    std::int64_t seconds;
    LocalMoment expected;
  };
  const Row rows[] = {
      {0, {0, 4}},
      {-86400 * 3, {0, 4}},  // before the epoch counts as the epoch
      {59, {0, 4}},
      {60, {1, 4}},
      {86399, {1439, 4}},
      {86400, {0, 5}},
      {259200, {0, sunday}},
      {1718454896, {at(12, 34), saturday}},
      {std::numeric_limits<std::int64_t>::max(), {930, sunday}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.seconds);
    EXPECT_EQ(utc_moment_at(row.seconds), row.expected);
  }
}

}  // namespace
}  // namespace zelm::policy
