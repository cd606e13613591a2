/*
 * Checks the platform's pure conversions and one idle case. It checks the rule that turns raw idle
 * readings into milliseconds, and the local calendar readings under set time zones. It also checks
 * that idle time gives nothing when no display and no bus answer. Each table-driven test runs its
 * rows under SCOPED_TRACE with the row's name, so a failure names its row. The zone strings use
 * the POSIX TZ form, set per row through ScopedTimeZone.
 */
#include "platform/platform.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "zelm/testing/env_guard.hpp"
#include "zelm/testing/fake_desktop.hpp"

namespace zelm::platform {
namespace {

// 2^64 exactly, the first value the millisecond rule refuses. Doubles just below it are 2048
// apart, so nextafter toward zero gives 18446744073709549568, the largest accepted reading.
constexpr double two_to_64 = 18446744073709551616.0;

// The boundaries of idle_reading_from_millis. Zero and negative zero pass, and fractions are cut
// toward zero (299999.9 gives 299999). Every negative value is refused, however tiny, and so are
// NaN, both infinities and anything from 2^64 up.
TEST(IdleReading, MillisecondsAreRoundedTowardZeroOrRefused) {
  struct Row {
    const char* name;
    double millis;
    std::optional<std::uint64_t> expected;
  };
  const Row rows[] = {
      {"zero", 0.0, 0},
      {"negative zero counts as zero", -0.0, 0},
      {"fraction below one", 0.999, 0},
      {"fraction rounds down", 299999.9, 299999},
      {"whole", 300000.0, 300000},
      {"largest below 2^64", std::nextafter(two_to_64, 0.0), 18446744073709549568ull},
      {"2^64", two_to_64, std::nullopt},
      {"huge", 1e300, std::nullopt},
      {"negative", -1.0, std::nullopt},
      {"tiny negative", -1e-300, std::nullopt},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {"infinite", std::numeric_limits<double>::infinity(), std::nullopt},
      {"minus infinite", -std::numeric_limits<double>::infinity(), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(idle_reading_from_millis(row.millis), row.expected);
  }
}

// The seconds are multiplied before the same rule applies. For example, 0.0005 s becomes 0.5 ms,
// which is cut to 0. The 2^64/1000 row is refused because its product reaches 2^64 again.
TEST(IdleReading, SecondsAreMultipliedByAThousandFirst) {
  struct Row {
    const char* name;
    double seconds;
    std::optional<std::uint64_t> expected;
  };
  const Row rows[] = {
      {"half a second", 0.5, 500},
      {"below a millisecond", 0.0005, 0},
      {"five minutes", 300.0, 300000},
      {"negative zero", -0.0, 0},
      {"product reaches 2^64", two_to_64 / 1000.0, std::nullopt},
      {"negative", -0.25, std::nullopt},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {"infinite", std::numeric_limits<double>::infinity(), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(idle_reading_from_seconds(row.seconds), row.expected);
  }
}

using zelm::testing::EnvGuard;
using zelm::testing::ScopedTimeZone;

// "EST5" is five hours behind UTC, so the epoch reads 19:00 on Wednesday. "IST-5:30" is 5:30
// ahead, so it reads 05:30. 259200 + 3599 is three days plus 59:59, which is Sunday 00:59.
TEST(LocalClock, FollowsTheTimeZoneRules) {
  struct Row {
    const char* zone;
    std::int64_t seconds;
    int hour;
    int minute;
    int days_since_sunday;
  };
  const Row rows[] = {
      {"UTC0", 0, 0, 0, 4},               // the epoch was a Thursday
      {"UTC0", 259200 + 3599, 0, 59, 0},  // Sunday 1970-01-04
      {"EST5", 0, 19, 0, 3},              // still Wednesday in New York
      {"IST-5:30", 0, 5, 30, 4},          // half-hour offset
      {"UTC0", 1718454896, 12, 34, 6},    // Saturday 2024-06-15 12:34:56
      {"UTC0", -1, 23, 59, 3},            // before the epoch
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.zone) + " at " + std::to_string(row.seconds));
    // The zone is built inside the loop body, so each row's zone lasts only for that row.
    ScopedTimeZone zone(row.zone);
    const auto clock = local_clock(row.seconds);
    ASSERT_TRUE(clock.has_value());
    EXPECT_EQ(clock->hour, row.hour);
    EXPECT_EQ(clock->minute, row.minute);
    EXPECT_EQ(clock->days_since_sunday, row.days_since_sunday);
  }
}

// The int64 extremes either fail the time_t range check or are refused by localtime_r, because
// their year does not fit. Both paths give nothing.
TEST(LocalClock, AYearBeyondTheCalendarGivesNothing) {
  EXPECT_FALSE(local_clock(std::numeric_limits<std::int64_t>::max()).has_value());
  EXPECT_FALSE(local_clock(std::numeric_limits<std::int64_t>::min()).has_value());
}

TEST(LocalDayStart, IsTheLocalMidnightOrTheFirstMomentOfTheDay) {
  struct Row {
    const char* name;
    const char* zone;
    std::int64_t seconds;
    std::int64_t start;
  };
  constexpr const char* berlin = "CET-1CEST,M3.5.0,M10.5.0/3";
  // Summer time begins at midnight: that day's first moment is 01:00.
  constexpr const char* midnight_jump = "<-03>3<-02>,M11.1.0/0,M2.3.0/0";
  // In the UTC row, 1718454896 − 1718409600 = 45296 s, which is 12:34:56 after midnight. In the
  // IST row, 20:00 UTC on the 15th is 01:30 local on the 16th, so the start is 18:30 UTC
  // (1718476200). In the fall-back rows, the second before 25 hours have passed still maps to the
  // same start.
  const Row rows[] = {
      {"UTC", "UTC0", 1718454896, 1718409600},
      {"the first second of a day", "UTC0", 1718409600, 1718409600},
      {"half-hour offset, after local midnight", "IST-5:30", 1718481600, 1718476200},
      {"23-hour day: spring forward", berlin, 1774778400, 1774738800},
      {"the next day begins 23 hours later", berlin, 1774738800 + 23 * 3600, 1774738800 + 23 * 3600},
      {"25-hour day: fall back", berlin, 1792929600, 1792879200},
      {"the next day begins 25 hours later", berlin, 1792879200 + 25 * 3600, 1792879200 + 25 * 3600},
      {"the last second of the 25-hour day", berlin, 1792879200 + 25 * 3600 - 1, 1792879200},
      {"skipped midnight", midnight_jump, 1793541600, 1793502000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedTimeZone zone(row.zone);
    EXPECT_EQ(local_day_start(row.seconds), row.start);
  }
  // Only the upper extreme is checked here. It must give nothing rather than a wrapped midnight.
  EXPECT_FALSE(local_day_start(std::numeric_limits<std::int64_t>::max()).has_value());
}

// Both buses point at zelm::testing::no_bus, so no service can give a reading.
TEST(IdleTime, NoDisplayGivesNoReading) {
  EnvGuard env;
  // Nor any desktop service or login manager to ask.
  env.set("DBUS_SESSION_BUS_ADDRESS", zelm::testing::no_bus);
  env.set("DBUS_SYSTEM_BUS_ADDRESS", zelm::testing::no_bus);
  env.unset("DISPLAY");
  EXPECT_EQ(idle_milliseconds(), std::nullopt);
  // An empty DISPLAY must give nothing, just as an unset one does.
  env.set("DISPLAY", "");
  EXPECT_EQ(idle_milliseconds(), std::nullopt);
}

}  // namespace
}  // namespace zelm::platform
