/*
 * Checks the history ledger against fixed UTC instants and, where local time matters, a zone set
 * for the test. It covers how spread cuts a span into minute, hour and day pieces by age, how
 * roll_up moves figures upward without losing any, how queries lay out dense buckets, how clock
 * changes shape local hours and days, and the range names and JSON layout. The helpers build
 * entries with one figure set, so equality with the ledger's output also proves that no other
 * figure changed.
 */
#include "history/ledger.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "zelm/testing/env_guard.hpp"
#include "zelm/testing/history_support.hpp"

namespace zelm::history {
namespace {

using zelm::testing::utc_calendar;

// Wednesday 10 June 2026, 12:00 UTC.
constexpr std::int64_t noon = 1781092800000;
constexpr const char* berlin = "CET-1CEST,M3.5.0,M10.5.0/3";

Entry entry(Level level, std::int64_t start, Activity activity, std::uint64_t ms) {
  Entry e{level, start, {}};
  e.totals.ms_in(activity) = ms;
  return e;
}

Entry earned(Level level, std::int64_t start, std::uint64_t units) {
  Entry e{level, start, {}};
  e.totals.earned_units = units;
  return e;
}

// Adds up the time of every activity, so the checks of kept and found time hold whichever activity
// a piece was filed under.
std::uint64_t all_ms(const Totals& t) { return std::accumulate(t.ms.begin(), t.ms.end(), std::uint64_t{0}); }

TEST(Spread, EachPieceGoesToTheLevelItsAgeCalls) {
  constexpr auto h48 = minutes_kept_ms;
  constexpr auto d90 = hours_kept_ms;
  constexpr auto w = Activity::working;
  struct Row {
    const char* name;
    Span span;
    std::vector<Entry> expected;
  };
  // In "across minutes" the span starts 90 s before noon, so the minute at noon-120 s gets its
  // last 30 s, the next minute all 60 s and noon's minute 15 s. An instant exactly on a horizon
  // stays at the finer level: noon-48 h is still a minute and noon-90 days still an hour. In the
  // day row, noon-90 d-36 h is a UTC midnight, so that day holds 24 h and the next its 12 h up to
  // the horizon.
  const Row rows[] = {
      {"inside one minute", {noon + 10'000, noon + 50'000, w}, {entry(Level::minute, noon, w, 40'000)}},
      {"across minutes",
       {noon - 90'000, noon + 15'000, w},
       {entry(Level::minute, noon - 120'000, w, 30'000), entry(Level::minute, noon - 60'000, w, 60'000),
        entry(Level::minute, noon, w, 15'000)}},
      {"older than 48 hours: local hours, merged",
       {noon - h48 - 90 * minute_ms, noon - h48 + 30'000, w},
       {entry(Level::hour, noon - h48 - 2 * hour_ms, w, 30 * minute_ms),
        entry(Level::hour, noon - h48 - hour_ms, w, hour_ms), entry(Level::minute, noon - h48, w, 30'000)}},
      {"older than 90 days: local days",
       {noon - d90 - 36 * hour_ms, noon - d90 + 1000, w},
       {entry(Level::day, noon - d90 - 36 * hour_ms, w, 24 * hour_ms),
        entry(Level::day, noon - d90 - 12 * hour_ms, w, 12 * hour_ms),
        entry(Level::hour, noon - d90, w, 1000)}},
      {"empty", {noon, noon, w}, {}},
      {"backwards", {noon, noon - 1000, w}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // With the UTC calendar the expected starts are plain offsets from noon, which sits on an hour
    // boundary 12 hours after a day boundary.
    EXPECT_EQ(spread(row.span, noon, utc_calendar()), row.expected);
  }
}

TEST(Ledger, RollingUpKeepsEveryFigure) {
  Ledger ledger(utc_calendar());
  const std::int64_t start = noon - minutes_kept_ms - 3 * minute_ms;
  for (int i = 0; i < 5; ++i) ledger.apply(earned(Level::minute, start + i * minute_ms, 10 + i));
  ledger.apply(entry(Level::minute, start, Activity::held, 60'000));
  ledger.roll_up(noon);
  // Three minutes aged into the hour before the horizon; two are still minutes.
  Entry hour = earned(Level::hour, noon - minutes_kept_ms - hour_ms, 10 + 11 + 12);
  hour.totals.ms_in(Activity::held) = 60'000;
  // entries lists minute buckets before hour buckets, so the two minutes still on or after the
  // horizon come first even though the hour is older.
  EXPECT_EQ(ledger.entries(),
            (std::vector<Entry>{earned(Level::minute, noon - minutes_kept_ms, 13),
                                earned(Level::minute, noon - minutes_kept_ms + minute_ms, 14), hour}));
  // Ninety days on, everything is one local day.
  ledger.roll_up(noon + hours_kept_ms + minutes_kept_ms);
  // One roll_up carries the minutes through hours into a day that starts at the UTC midnight 12
  // hours before noon-48 h, holding all five earnings (10+11+12+13+14 = 60) and the held minute.
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger.entries()[0].level, Level::day);
  EXPECT_EQ(ledger.entries()[0].start_ms, noon - minutes_kept_ms - 12 * hour_ms);
  EXPECT_EQ(ledger.entries()[0].totals.earned_units, 60u);
  EXPECT_EQ(ledger.entries()[0].totals.ms_in(Activity::held), 60'000u);
}

TEST(Ledger, SumsSaturateInsteadOfWrapping) {
  Ledger ledger(utc_calendar());
  // UINT64_MAX-1 plus 5 would wrap to 3; the sum must stop at UINT64_MAX instead. The query's last
  // bucket is the hour that holds noon.
  ledger.apply(earned(Level::minute, noon, UINT64_MAX - 1));
  ledger.apply(earned(Level::minute, noon, 5));
  EXPECT_EQ(ledger.query(Range::day, noon).back().totals.earned_units, UINT64_MAX);
}

TEST(Ledger, QueriesAreDenseOldestFirstAndEndWithThePresent) {
  struct Row {
    Range range;
    std::size_t count;
    std::int64_t unit;
  };
  const Row rows[] = {{Range::day, 24, hour_ms},
                      {Range::last_48_hours, 48, hour_ms},
                      {Range::week, 7, day_ms},
                      {Range::month, 30, day_ms},
                      {Range::year, 365, day_ms}};
  // now is 25 minutes into the noon hour, so every range's last bucket holds the 7 units. The 100
  // units, at 12:59 the day before, miss only the day range, whose first hour starts at 13:00,
  // which gives sums of 7 and 107.
  const std::int64_t now = noon + 25 * minute_ms;
  Ledger ledger(utc_calendar());
  ledger.apply(earned(Level::minute, noon + 20 * minute_ms, 7));
  ledger.apply(
      earned(Level::minute, noon - 23 * hour_ms - minute_ms, 100));  // just before the day's first hour
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(range_name(row.range)));
    const auto buckets = ledger.query(row.range, now);
    ASSERT_EQ(buckets.size(), row.count);
    EXPECT_EQ(buckets.back().start_ms, zelm::testing::floor_to(now, row.unit));
    for (std::size_t i = 1; i < buckets.size(); ++i)
      EXPECT_EQ(buckets[i].start_ms - buckets[i - 1].start_ms, row.unit);
    EXPECT_EQ(buckets.back().totals.earned_units, 7u);
    std::uint64_t sum = 0;
    for (const auto& b : buckets) sum += b.totals.earned_units;
    EXPECT_EQ(sum, row.range == Range::day ? 7u : 107u);
  }
}

TEST(Ledger, DaysAndHoursFollowLocalTimeAcrossClockChanges) {
  // system_calendar reads the machine's rules, so the zone set just above decides every boundary
  // in this test.
  zelm::testing::ScopedTimeZone zone(berlin);
  const Calendar calendar = system_calendar();

  // Spring forward: 29 March 2026 has 23 hours.
  const std::int64_t mar29 = 1774738800000, mar30 = 1774821600000;
  Ledger spring(calendar);
  spring.apply(earned(Level::minute, mar30 - minute_ms, 1));  // 23:59 summer time, still the 29th
  spring.apply(earned(Level::minute, mar30, 10));             // 00:00 on the 30th
  const auto week = spring.query(Range::week, mar30 + 8 * hour_ms);
  ASSERT_EQ(week.size(), 7u);
  EXPECT_EQ(week[6].start_ms, mar30);
  EXPECT_EQ(week[5].start_ms, mar29);
  // The day before the 29th starts a full 24 hours earlier, while the 29th itself is shorter: day
  // buckets follow local midnights, not a fixed stride.
  EXPECT_EQ(week[4].start_ms, mar29 - day_ms);
  EXPECT_EQ(week[5].totals.earned_units, 1u);
  EXPECT_EQ(week[6].totals.earned_units, 10u);

  // Fall back: local 02:00-03:00 happens twice on 25 October 2026, as two hour buckets.
  const std::int64_t summer_0230 = 1792888200000, winter_0230 = 1792891800000;
  Ledger autumn(calendar);
  autumn.apply(earned(Level::minute, summer_0230, 1));
  autumn.apply(earned(Level::minute, winter_0230, 2));
  const auto day = autumn.query(Range::day, winter_0230 + 3 * hour_ms);
  ASSERT_EQ(day.size(), 24u);
  // Hour buckets stay exactly an hour apart through the repeated hour. The present hour starts 2.5
  // h after winter_0230, so counting back, bucket 20 starts at the second 02:00 and bucket 19 at
  // the first, and the two readings do not share a bucket.
  for (std::size_t i = 1; i < day.size(); ++i) EXPECT_EQ(day[i].start_ms - day[i - 1].start_ms, hour_ms);
  EXPECT_EQ(day[19].start_ms, summer_0230 - 30 * minute_ms);
  EXPECT_EQ(day[19].totals.earned_units, 1u);
  EXPECT_EQ(day[20].totals.earned_units, 2u);
  // The 25th lasts 25 hours.
  const auto days = autumn.query(Range::week, winter_0230);
  EXPECT_EQ(days[6].start_ms - days[5].start_ms, 24 * hour_ms);
  // One day later the last bucket is the 26th, which starts 25 hours after the 25th because the
  // repeated hour lies inside the 25th.
  EXPECT_EQ(autumn.query(Range::week, winter_0230 + day_ms).back().start_ms - days[6].start_ms, 25 * hour_ms);
}

TEST(Ledger, PendingTimeIsCountedWhereItFalls) {
  Ledger ledger(utc_calendar());
  ledger.apply(entry(Level::minute, noon - 2 * hour_ms, Activity::held, 1000));
  const Span pending{noon - 90 * minute_ms, noon + 10 * minute_ms, Activity::held};
  // With the query 10 minutes past noon, buckets 21, 22 and 23 start at 10:00, 11:00 and 12:00.
  // The pending span from 10:30 adds 30 minutes to the applied second in bucket 21, fills bucket
  // 22 and gives bucket 23 its 10 minutes.
  const auto day = ledger.query(Range::day, noon + 10 * minute_ms, pending);
  EXPECT_EQ(day[21].totals.ms_in(Activity::held), 1000 + 30 * minute_ms);
  EXPECT_EQ(day[22].totals.ms_in(Activity::held), static_cast<std::uint64_t>(hour_ms));
  EXPECT_EQ(day[23].totals.ms_in(Activity::held), static_cast<std::uint64_t>(10 * minute_ms));
  // Nothing was applied by asking.
  EXPECT_EQ(ledger.size(), 1u);
}

TEST(Ledger, EverySpreadMillisecondIsKeptAndFound) {
  // The seed goes into every failure message, so a failing run can be repeated with it.
  const auto seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  zelm::testing::ScopedTimeZone zone(berlin);
  Ledger ledger(system_calendar());
  const std::int64_t now = 1792891800000;
  std::uint64_t spread_ms = 0;
  for (int i = 0; i < 200; ++i) {
    // Spans start up to 400 days back, past the year range and the 90-day horizon, so all three
    // levels get filled. They last up to 3 days and are cut off at now.
    const std::int64_t from = now - static_cast<std::int64_t>(random() % (400 * day_ms));
    const std::int64_t to = std::min(now, from + static_cast<std::int64_t>(random() % (3 * day_ms)));
    for (const Entry& e : spread({from, to, Activity::ready}, now, ledger.calendar())) ledger.apply(e);
    spread_ms += static_cast<std::uint64_t>(to - from);
  }
  ledger.roll_up(now);
  std::uint64_t kept = 0, in_year = 0;
  const auto year = ledger.query(Range::year, now);
  for (const auto& e : ledger.entries()) {
    kept += all_ms(e.totals);
    if (e.start_ms >= year.front().start_ms) in_year += all_ms(e.totals);
  }
  // No millisecond is lost or counted twice by spreading, applying and rolling up.
  EXPECT_EQ(kept, spread_ms);
  std::uint64_t found = 0;
  for (const auto& b : year) found += all_ms(b.totals);
  // The year query finds all of the time held in buckets that start inside its window, no more and
  // no less.
  EXPECT_EQ(found, in_year);
}

TEST(Ranges, NamesAreExact) {
  for (const Range range : {Range::day, Range::last_48_hours, Range::week, Range::month, Range::year}) {
    EXPECT_EQ(range_from_name(range_name(range)), range);
  }
  EXPECT_EQ(range_name(Range::last_48_hours), "48h");
  // Matching is exact: an empty string, a different case, a plural, an unknown name and a trailing
  // space all fail.
  for (const char* bad : {"", "Day", "days", "decade", "week "}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(range_from_name(bad), std::nullopt);
  }
}

TEST(Ledger, JsonHasTheDocumentedKeysInOrder) {
  Totals t;
  t.earned_units = 50;
  t.jobs = 2;
  t.tokens = 240;
  t.ms_in(Activity::working) = 1;
  t.ms_in(Activity::ready) = 2;
  t.ms_in(Activity::held) = 3;
  t.ms_in(Activity::paused) = 4;
  t.ms_in(Activity::stopped) = 5;
  t.ms_in(Activity::error) = 6;
  t.restarts = 7;
  // Each figure gets a distinct value, and the expected text lists held before paused, unlike the
  // Activity order, so a key bound to the wrong activity or set out of order shows up.
  EXPECT_EQ(to_json(Range::week, {{noon, t}}).dump(),
            R"({"range":"week","buckets":[{"start":1781092800000,"earnedUnits":50,"jobs":2,"tokens":240,)"
            R"("workingMs":1,"readyMs":2,"heldMs":3,"pausedMs":4,"stoppedMs":5,"errorMs":6,"restarts":7}]})");
}

}  // namespace
}  // namespace zelm::history
