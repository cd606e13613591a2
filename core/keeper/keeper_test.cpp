#include "keeper/keeper.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "zelm/testing/limits.hpp"
#include "zelm/testing/manual_clock.hpp"
#include "zelm/testing/supervisor_support.hpp"

namespace zelm::keeper {
namespace {

using supervisor::State;

// Monday 7 December 2026, 00:00 UTC; the manual clock reads local time as UTC.
constexpr std::int64_t monday_ms = 1796601600LL * 1000;
constexpr std::int64_t hour_ms = 3600000;

class KeeperThread : public supervisor::testing::SupervisorFixture {
 protected:
  void TearDown() override {
    keeper_.shut_down();
    SupervisorFixture::TearDown();
  }

  zelm::testing::ManualTime time_{monday_ms + 23 * hour_ms};
  Keeper keeper_{time_.factory()};
};

// The keeper pauses and starts the worker as the clock is set in and out of
// its window while the owner pauses it from another thread: once the
// owner's pause has returned, nothing starts the worker again.
TEST_F(KeeperThread, TheOwnersPauseWinsARaceWithTheKeeper) {
  policy::Policy night;
  night.enabled = true;
  night.active_hours = policy::ActiveHours{"22:00", "06:00", std::nullopt};
  auto config = script_config("echo RAVILO_STATUS_PORT=4321; read line; exit 0");
  config.policy = night;
  config.moment_override = policy::utc_moment_at(time_.now() / 1000);
  auto s = keeper_.spawn(config);
  ASSERT_TRUE(s) << s.error().message;
  started_.push_back(*s);
  ASSERT_TRUE(supervisor::testing::wait_for_state(**s, State::running));

  std::thread owner([&] {
    // Let the keeper flip the worker a few times first.
    (void)(*s)->wait_until([](const supervisor::WorkerView& v) { return v.attempts >= 3; },
                           supervisor::testing::kWait);
    (*s)->pause(5000);
  });
  for (int i = 0; i < 12; ++i) {
    time_.jump(monday_ms + (i % 2 == 0 ? 12 : 23) * hour_ms);
    ASSERT_TRUE(time_.parked());
  }
  owner.join();
  const std::uint32_t attempts = (*s)->control_status().attempts;
  for (int i = 0; i < 4; ++i) {
    time_.jump(monday_ms + (i % 2 == 0 ? 12 : 23) * hour_ms);
    ASSERT_TRUE(time_.parked());
  }
  const auto c = (*s)->control_status();
  EXPECT_EQ(c.state, State::paused);
  EXPECT_EQ(c.pid, std::nullopt);
  EXPECT_EQ(c.attempts, attempts);
  EXPECT_EQ(c.last_error, std::nullopt);
  EXPECT_EQ((*s)->limits_view(), (supervisor::LimitsView{State::paused, supervisor::Request::pause, false}));
}

// A call planned for a moment runs once, on the keeper's thread, when the clock reaches it, with nothing
// watched; one planned in its place (or cancelled) replaces it.
TEST_F(KeeperThread, APlannedCallRunsOnceAtItsMoment) {
  std::atomic<int> first = 0;
  std::atomic<int> second = 0;
  const std::int64_t at = time_.now() + hour_ms;
  ASSERT_TRUE(keeper_.call_at(at, [&] { ++first; }).has_value());
  ASSERT_TRUE(time_.parked());
  EXPECT_EQ(keeper_.planned(), (Wake{at, std::nullopt}));
  ASSERT_TRUE(keeper_.call_at(at + 1000, [&] { ++second; }).has_value());
  ASSERT_TRUE(time_.parked());
  const std::uint64_t before = keeper_.wakeups();
  time_.set(at + 999);
  ASSERT_TRUE(time_.parked());
  EXPECT_EQ(first, 0) << "replaced";
  EXPECT_EQ(second, 0) << "not yet";
  time_.set(at + 1000);
  ASSERT_TRUE(time_.parked());
  EXPECT_EQ(second, 1);
  EXPECT_EQ(keeper_.planned(), Wake{});
  EXPECT_EQ(keeper_.wakeups() - before, 1U) << "one wake-up, at the moment";
  time_.advance(24 * hour_ms);
  ASSERT_TRUE(time_.parked());
  EXPECT_EQ(second, 1);

  ASSERT_TRUE(keeper_.call_at(time_.now() + hour_ms, [&] { ++first; }).has_value());
  ASSERT_TRUE(keeper_.call_at(std::nullopt, {}).has_value());
  ASSERT_TRUE(time_.parked());
  time_.advance(2 * hour_ms);
  ASSERT_TRUE(time_.parked());
  EXPECT_EQ(first, 0) << "cancelled";
}

// Where GNOME's monitor announces input and idle times, the keeper reads no
// idle time and never wakes by itself: the owner's input pauses the worker
// at once, the requirement met starts it again.
TEST_F(KeeperThread, AnAnnouncingMonitorReplacesTheIdleCadence) {
  time_.announce({.idle = true, .power = platform::PowerNews::none});
  auto config = script_config("echo RAVILO_STATUS_PORT=4321; read line; exit 0");
  config.policy = zelm::testing::limits(std::nullopt, 1);
  config.idle_source = policy::FixedIdle{3600000};
  time_.input();
  time_.advance(3600000);
  auto s = keeper_.spawn(config);
  ASSERT_TRUE(s) << s.error().message;
  started_.push_back(*s);
  ASSERT_TRUE(supervisor::testing::wait_for_state(**s, State::running));
  ASSERT_TRUE(time_.parked());
  EXPECT_EQ(keeper_.planned(), (Wake{{}, {}, {.input = true}}));

  // A day of work without input: not one wake-up, not one idle reading.
  const std::uint64_t woken = keeper_.wakeups();
  const std::uint64_t reads = time_.idle_reads();
  for (int hour = 0; hour < 24; ++hour) {
    time_.advance(hour_ms);
    ASSERT_TRUE(time_.parked());
  }
  EXPECT_EQ(keeper_.wakeups(), woken);
  EXPECT_EQ(time_.idle_reads(), reads);

  // The owner comes back: paused without the clock moving.
  time_.input();
  ASSERT_TRUE(time_.parked());
  auto c = (*s)->control_status();
  EXPECT_EQ(c.state, State::paused);
  EXPECT_EQ(c.last_error, "waiting for your limits: machine idle for 0 min; policy requires 1 min");
  EXPECT_EQ(keeper_.planned(), (Wake{{}, {}, {.idle_reaches_ms = 60000}}));
  EXPECT_EQ(keeper_.wakeups(), woken + 1);

  // It starts again the moment the minute is full, not before.
  time_.advance(59999);
  ASSERT_TRUE(time_.parked());
  EXPECT_EQ((*s)->control_status().state, State::paused);
  time_.advance(1);
  ASSERT_TRUE(supervisor::testing::wait_for_state(**s, State::running));
  ASSERT_TRUE(time_.parked());
  EXPECT_EQ(keeper_.wakeups(), woken + 2);

  // The monitor goes away: the keeper reads at its cadence again.
  time_.announce({});
  ASSERT_TRUE(time_.parked());
  EXPECT_EQ(keeper_.planned(), (Wake{{}, running_idle_read_ms}));
}

TEST_F(KeeperThread, TheBatteryPausesAndMainsResumes) {
  const std::string on_battery =
      "waiting for your limits: running on battery; policy pauses contribution on battery";
  time_.announce({.idle = false, .power = platform::PowerNews::announced});
  time_.power(false);
  auto config = script_config("echo RAVILO_STATUS_PORT=4321; read line; exit 0");
  config.policy = zelm::testing::limits(std::nullopt);
  auto s = keeper_.spawn(config);
  ASSERT_TRUE(s) << s.error().message;
  started_.push_back(*s);
  ASSERT_TRUE(supervisor::testing::wait_for_state(**s, State::running));
  ASSERT_TRUE(time_.parked());
  EXPECT_EQ(keeper_.planned(), (Wake{{}, {}, {.power = true}}));

  time_.power(true);
  ASSERT_TRUE(time_.parked());
  EXPECT_EQ((*s)->control_status().state, State::paused);
  EXPECT_EQ((*s)->control_status().last_error, on_battery);
  // A supply that cannot be read does not start it, nor keep it from
  // starting: it never holds work back.
  time_.power(std::nullopt);
  ASSERT_TRUE(supervisor::testing::wait_for_state(**s, State::running));
  ASSERT_TRUE(time_.parked());
  time_.power(true);
  ASSERT_TRUE(time_.parked());
  EXPECT_EQ((*s)->control_status().last_error, on_battery);
  time_.power(false);
  ASSERT_TRUE(supervisor::testing::wait_for_state(**s, State::running));
  ASSERT_TRUE(time_.parked());
  EXPECT_EQ((*s)->control_status().attempts, 3u);

  // The owner lets it work on battery: the supply no longer matters.
  auto anywhere = zelm::testing::limits(std::nullopt);
  anywhere.pause_on_battery = false;
  keeper_.policy_saved(anywhere);
  ASSERT_TRUE(time_.parked());
  EXPECT_EQ(keeper_.planned(), Wake{});
  time_.power(true);
  ASSERT_TRUE(time_.parked());
  EXPECT_EQ((*s)->control_status().state, State::running);

  // A battery nobody announces is read every 30 s while it matters.
  keeper_.policy_saved(zelm::testing::limits(std::nullopt));
  time_.announce({.idle = false, .power = platform::PowerNews::unannounced});
  ASSERT_TRUE(time_.parked());
  EXPECT_EQ((*s)->control_status().state, State::paused);
  EXPECT_EQ(keeper_.planned(), (Wake{{}, unannounced_power_read_ms}));
}

}  // namespace
}  // namespace zelm::keeper
