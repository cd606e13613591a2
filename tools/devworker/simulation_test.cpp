/*
 * Tests the simulated worker status: a repeating 6,000 ms job cycle of IDLE, RESERVED, LOADING and
 * EXECUTING, plus the counters and wallet that follow from the uptime and a wall-clock start. Each
 * check calls status_at with settings, an uptime in milliseconds and a start time, then compares
 * fields against values worked out from the cycle arithmetic. Further checks cover
 * ms_until_next_state and state_at, the per-day chat allowance and UTC time formatting.
 */
#include "simulation.hpp"

#include <string>

#include <gtest/gtest.h>

namespace zelm::devworker {
namespace {

constexpr std::int64_t start_wall = 1'714'564'800'000;  // 2024-05-01T12:00:00.000Z

TEST(Simulation, CyclesThroughTheStates) {
  struct Row {
    std::uint64_t ms;
    const char* state;
    std::uint64_t jobs;
    bool job_id;
    bool model;
  };
  // Cycle boundaries: idle until 2,000, reserved until 2,500, loading until 3,500 and executing
  // until 6,000. The last row is 44,600 ms, which is seven full cycles plus 2,600 ms into the
  // eighth, so the state is LOADING with job-8.
  const Row rows[] = {
      {0, "IDLE", 0, false, false},       {1999, "IDLE", 0, false, false},
      {2000, "RESERVED", 0, true, false}, {2500, "LOADING", 0, true, true},
      {3500, "EXECUTING", 0, true, true}, {5999, "EXECUTING", 0, true, true},
      {6000, "IDLE", 1, false, true},     {6000 * 7 + 2600, "LOADING", 7, true, true},
  };
  SimulationSettings settings;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ms);
    auto s = status_at(settings, row.ms, start_wall);
    EXPECT_EQ(s["state"], row.state);
    EXPECT_EQ(s["jobsCompleted"], row.jobs);
    EXPECT_EQ(s["uptimeMs"], row.ms);
    EXPECT_EQ(s["jobId"].is_string(), row.job_id);
    if (row.job_id) {
      // The job in progress is numbered one past the completed count.
      EXPECT_EQ(s["jobId"], "job-" + std::to_string(row.jobs + 1));
    }
    EXPECT_EQ(s.contains("model"), row.model);
  }
}

TEST(Simulation, TellsWhenTheStateChangesNext) {
  struct Row {
    std::uint64_t ms;
    std::uint64_t until;
  };
  for (const Row& row : {Row{0, 2000}, Row{1999, 1}, Row{2000, 500}, Row{2600, 900}, Row{3500, 2500},
                         Row{5999, 1}, Row{6000 * 3 + 10, 1990}}) {
    SCOPED_TRACE(row.ms);
    EXPECT_EQ(ms_until_next_state(row.ms), row.until);
    // Proves the answer is exact: the state one millisecond before the reported change still
    // differs from the state at it. For example, 18,010 ms is 10 ms into a cycle, leaving 1,990 ms
    // of IDLE.
    EXPECT_NE(std::string(state_at(row.ms + row.until - 1)), state_at(row.ms + row.until));
  }
}

TEST(Simulation, CountersNeverGoBackwards) {
  SimulationSettings settings;
  std::uint64_t tokens = 0;
  std::int64_t lifetime = 0;
  for (std::uint64_t ms = 0; ms < 40'000; ms += 137) {
    auto s = status_at(settings, ms, start_wall);
    ASSERT_GE(s["tokensProduced"].get<std::uint64_t>(), tokens) << ms;
    ASSERT_GE(s["wallet"]["lifetimeEarnedUnits"].get<std::int64_t>(), lifetime) << ms;
    tokens = s["tokensProduced"];
    lifetime = s["wallet"]["lifetimeEarnedUnits"];
  }
  // Six cycles finish by 36,000 ms at 120 tokens each, which is 2,500 ms of execution at 48 per
  // second. The last sample lies in the seventh execution phase, which starts at 39,500 ms and
  // adds its elapsed milliseconds times 48, divided by 1,000 with truncation.
  EXPECT_EQ(tokens, 6 * 120u + (39'868 - 36'000 - 3'500) * 48 / 1000);
}

TEST(Simulation, WalletListsRecentEventsNewestFirst) {
  SimulationSettings settings;
  settings.model = "lfm3-mini";
  auto fresh = status_at(settings, 0, start_wall)["wallet"];
  EXPECT_EQ(
      fresh.dump(),
      R"({"currency":"ZELM","spendable":false,"beta":true,"balanceUnits":500,"todayEarnedUnits":500,)"
      R"("lifetimeEarnedUnits":500,"recent":[{"id":"evt-1","kind":"enrollment_bonus","amountUnits":500,)"
      R"("jobId":null,"createdAt":"2024-05-01T12:00:00.000Z"}]})");

  // At 42,010 ms there are seven 25-unit rewards on top of the 500-unit bonus. The list keeps five
  // events, newest first, so the bonus and jobs 1 and 2 drop out and job-7's reward, completed at
  // 42 s, leads.
  auto later = status_at(settings, 6000 * 7 + 10, start_wall)["wallet"];
  EXPECT_EQ(later["balanceUnits"], 500 + 7 * 25);
  ASSERT_EQ(later["recent"].size(), 5u);
  EXPECT_EQ(later["recent"][0].dump(),
            R"({"id":"evt-8","kind":"job_reward","amountUnits":25,"jobId":"job-7","modelKey":"lfm3-mini",)"
            R"("createdAt":"2024-05-01T12:00:42.000Z"})");
  EXPECT_EQ(later["recent"][4]["jobId"], "job-3");
}

TEST(Simulation, TodaysEarningsRestartAtMidnightUtc) {
  const std::int64_t before_midnight = 1'714'607'990'000;       // 2024-05-01T23:59:50Z
  auto s = status_at({}, 6000 * 3, before_midnight)["wallet"];  // jobs done at :56, +2 s, +8 s
  EXPECT_EQ(s["lifetimeEarnedUnits"], 500 + 3 * 25);
  // The bonus and the first reward fall on the previous UTC day, so today's sum holds only two
  // rewards.
  EXPECT_EQ(s["todayEarnedUnits"], 2 * 25);
}

TEST(Simulation, PinnedStateAndMissingWallet) {
  SimulationSettings settings;
  // A pinned state replaces the cycle's state even at 3,000 ms, where the cycle alone would give
  // LOADING. With the wallet turned off, the field is null.
  settings.pinned_state = "DRAINING";
  settings.wallet = false;
  auto s = status_at(settings, 3000, start_wall);
  EXPECT_EQ(s["state"], "DRAINING");
  EXPECT_TRUE(s["wallet"].is_null());
}

TEST(Simulation, ChatAllowanceResetsEachUtcDay) {
  // take returns how many messages remain after this one, or nothing once the limit is used. The
  // count refills at the first millisecond of the next UTC day.
  ChatAllowance allowance(2);
  EXPECT_EQ(allowance.take(start_wall), 1u);
  EXPECT_EQ(allowance.take(start_wall + 1), 0u);
  EXPECT_EQ(allowance.take(start_wall + 2), std::nullopt);
  const std::int64_t next_day = 1'714'608'000'000;  // 2024-05-02T00:00:00Z
  EXPECT_EQ(allowance.take(next_day - 1), std::nullopt);
  EXPECT_EQ(allowance.take(next_day), 1u);
}

TEST(Simulation, FormatsUtcTimes) {
  EXPECT_EQ(iso_utc(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(iso_utc(start_wall + 12'345), "2024-05-01T12:00:12.345Z");
}

}  // namespace
}  // namespace zelm::devworker
