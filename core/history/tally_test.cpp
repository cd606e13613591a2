/*
 * Tests the tally arithmetic on fixed values, with no clocks and no worker. advance is driven
 * through per-row series of readings, and activity_of through a table of supervisor and worker
 * states. Tally is driven through hand-made looks with chosen wall and monotonic times on a UTC
 * calendar. The expected entries are written out per minute bucket.
 */
#include "history/tally.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "zelm/testing/history_support.hpp"

namespace zelm::history {
namespace {

using supervisor::State;
using zelm::testing::utc_calendar;

constexpr std::int64_t noon = 1781092800000;  // 10 June 2026, 12:00 UTC
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();

// Only the three counter fields of Totals, so expected gains can be written as brace lists.
struct Gain {
  std::uint64_t earned = 0, jobs = 0, tokens = 0;
  bool operator==(const Gain&) const = default;
};

TEST(Advance, CountersGainOnlyWithinASeries) {
  struct Row {
    const char* name;
    std::vector<Reading> readings;
    std::vector<Gain> gains;
  };
  // Each reading is written as {earned, jobs, tokens}. Each row's gains line up one to one with
  // its readings.
  const Row rows[] = {
      {"the first reading is where the series starts", {{500, 3, 360}}, {{}}},
      {"gains since the last reading",
       {{500, 0, 0}, {525, 1, 120}, {575, 3, 360}},
       {{}, {25, 1, 120}, {50, 2, 240}}},
      {"a counter that goes back starts a new series, never a negative gain",
       {{1000, 9, 900}, {0, 0, 0}, {25, 1, 120}},
       {{}, {}, {25, 1, 120}}},
      {"each counter has its own series",
       {{500, 5, 600}, {525, 0, 0}, {550, 1, 48}},
       {{}, {25, 0, 0}, {25, 1, 48}}},
      {"a worker without a wallet leaves the earnings' series alone",
       {{500, 0, 0}, {std::nullopt, 1, 0}, {550, 2, 0}},
       {{}, {0, 1, 0}, {50, 1, 0}}},
      {"the whole signed range", {{i64_min, 0, 0}, {i64_max, 0, 0}}, {{}, {UINT64_MAX, 0, 0}}},
      {"the whole unsigned range",
       {{0, 0, 0}, {0, UINT64_MAX, UINT64_MAX}},
       {{}, {0, UINT64_MAX, UINT64_MAX}}},
  };
  // Each row starts with an empty baseline, so its first reading always gains nothing.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Baseline baseline;
    for (std::size_t i = 0; i < row.readings.size(); ++i) {
      SCOPED_TRACE("reading " + std::to_string(i));
      const Totals t = advance(baseline, row.readings[i]);
      EXPECT_EQ((Gain{t.earned_units, t.jobs, t.tokens}), row.gains[i]);
      // The jobs baseline always ends at the reading, whether or not anything was counted.
      EXPECT_EQ(baseline.jobs, row.readings[i].jobs);
    }
  }
}

TEST(ActivityOf, SupervisorStateAndWorkerStateDecide) {
  struct Row {
    State state;
    bool held;
    std::optional<std::string_view> worker;
    Activity expected;
  };
  // The worker state only matters while the supervisor is running. Any answer other than "IDLE",
  // including an unknown one, counts as working.
  const Row rows[] = {
      {State::running, false, "IDLE", Activity::ready},
      {State::running, false, "EXECUTING", Activity::working},
      {State::running, false, "RESERVED", Activity::working},
      {State::running, false, "LOADING", Activity::working},
      {State::running, false, "SOMETHING NEW", Activity::working},
      {State::running, false, std::nullopt, Activity::ready},  // did not answer
      {State::starting, false, std::nullopt, Activity::ready},
      {State::paused, false, std::nullopt, Activity::paused},
      {State::paused, true, std::nullopt, Activity::held},
      {State::down, false, std::nullopt, Activity::stopped},
      {State::error, false, std::nullopt, Activity::error},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(status::lifecycle_name(row.state)) + " " +
                 std::string(row.worker.value_or("-")));
    EXPECT_EQ(activity_of(row.state, row.held, row.worker), row.expected);
  }
}

// Builds an expected minute-level entry starting at `start`.
Entry minute_entry(std::int64_t start, Totals totals) { return {Level::minute, start, totals}; }
// Totals holding only `ms` milliseconds in one activity.
Totals in(Activity activity, std::uint64_t ms) {
  Totals t;
  t.ms_in(activity) = ms;
  return t;
}

// Each look is {wall, steady, activity, reading, restarts, watch}.
TEST(Tally, LooksBecomeTimeCountersAndRestarts) {
  const Calendar calendar = utc_calendar();
  Tally tally;
  // The first look: nothing before it, the series begins.
  Change c = tally.take({noon + 1000, 5000, Activity::ready, Reading{500, 0, 0}, 0, 1}, calendar);
  EXPECT_EQ(c.entries, std::vector<Entry>{});
  EXPECT_EQ(c.baseline, (Baseline{500, 0, 0}));

  // A minute later, working, one job done.
  c = tally.take({noon + 61'000, 65'000, Activity::working, Reading{525, 1, 120}, 0, 1}, calendar);
  Totals gained;
  gained.earned_units = 25;
  gained.jobs = 1;
  gained.tokens = 120;
  // 60 000 ms on the monotonic clock end at noon + 61 000, so the span starts at noon + 1 000. It
  // splits at the minute boundary: 59 000 ms before and 1 000 ms after. All of it is ready time,
  // the activity seen at the previous look. The gains join the later minute's entry, where this
  // look falls.
  EXPECT_EQ(c.entries, (std::vector<Entry>{minute_entry(noon, in(Activity::ready, 59'000)),
                                           minute_entry(noon + 60'000, [&] {
                                             Totals t = in(Activity::ready, 1000);
                                             t += gained;
                                             return t;
                                           }())}));
  EXPECT_EQ(c.baseline, (Baseline{525, 1, 120}));

  // The wall clock is set back an hour while 30 s pass: 30 s are recorded, ending at the new time.
  c = tally.take({noon - hour_ms, 95'000, Activity::working, std::nullopt, 2, 1}, calendar);
  // The span ends exactly on a minute boundary, so its time lands in the previous minute. The two
  // restarts (seen 0, now 2) get an entry of their own at the look's minute.
  EXPECT_EQ(c.entries,
            (std::vector<Entry>{minute_entry(noon - hour_ms - 60'000, in(Activity::working, 30'000)),
                                minute_entry(noon - hour_ms, [] {
                                  Totals t;
                                  t.restarts = 2;
                                  return t;
                                }())}));
  // No reading at this look, so the baseline did not move.
  EXPECT_EQ(c.baseline, std::nullopt);

  // The supervisor's count fell back (a long run) and rose again: one more restart.
  (void)tally.take({noon, 96'000, Activity::ready, std::nullopt, 0, 1}, calendar);
  c = tally.take({noon, 96'000, Activity::ready, std::nullopt, 1, 1}, calendar);
  ASSERT_EQ(c.entries.size(), 1u);
  EXPECT_EQ(c.entries[0].totals.restarts, 1u);
  // A new supervisor counts from its own start.
  c = tally.take({noon, 96'000, Activity::ready, std::nullopt, 1, 2}, calendar);
  ASSERT_EQ(c.entries.size(), 1u);
  EXPECT_EQ(c.entries[0].totals.restarts, 1u);
}

TEST(Tally, PendingTimeAndClosing) {
  const Calendar calendar = utc_calendar();
  // A tally started from a stored baseline.
  Tally tally(Baseline{100, 1, 2});
  // Before the first look there is no span and nothing to close.
  EXPECT_EQ(tally.pending(noon, 0), std::nullopt);
  EXPECT_TRUE(tally.close(noon, 0, calendar).empty());
  (void)tally.take({noon, 1000, Activity::held, std::nullopt, 0, 1}, calendar);
  // 8 000 − 1 000 gives 7 000 ms, placed before the given wall time.
  EXPECT_EQ(tally.pending(noon + 7000, 8000), (Span{noon, noon + 7000, Activity::held}));
  // A monotonic clock that seems to go back adds nothing.
  EXPECT_EQ(tally.pending(noon + 7000, 500), (Span{noon + 7000, noon + 7000, Activity::held}));
  // Closing turns the open span into entries and moves the last look's monotonic time to 8 000.
  const Change closed = tally.close(noon + 7000, 8000, calendar);
  EXPECT_EQ(closed.entries, (std::vector<Entry>{minute_entry(noon, in(Activity::held, 7000))}));
  // Closed time is not counted twice.
  EXPECT_EQ(tally.pending(noon + 7000, 8000), (Span{noon + 7000, noon + 7000, Activity::held}));
  // Looks without readings leave the starting baseline as it was.
  EXPECT_EQ(tally.baseline(), (Baseline{100, 1, 2}));
}

}  // namespace
}  // namespace zelm::history
