#include "keeper/keeper.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zelm::keeper
