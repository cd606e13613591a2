/*
 * Tests WakeTimer only through wait and poke, with a fresh timer in each test. Moments come from
 * the wall clock and durations are measured on the steady clock. The tests cover a future moment,
 * a past moment, a relative limit, pokes made during and before a wait, and a moment left armed by
 * an earlier wait.
 */
#include "platform/wake_timer.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace zelm::platform {
namespace {

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

WakeTimer make() {
  auto timer = WakeTimer::create();
  EXPECT_TRUE(timer.has_value()) << timer.error().message();
  return std::move(*timer);
}

TEST(WakeTimer, AMomentOnTheWallClockEndsTheWaitNotBefore) {
  WakeTimer timer = make();
  const std::int64_t at = wall_ms() + 150;
  EXPECT_EQ(timer.wait(at, std::nullopt), Woken::deadline);
  EXPECT_GE(wall_ms(), at);
}

TEST(WakeTimer, AMomentAlreadyPastEndsTheWaitAtOnce) {
  WakeTimer timer = make();
  // A moment a minute past and the epoch itself, which is clamped to 1 ms, both end the wait at
  // once.
  EXPECT_EQ(timer.wait(wall_ms() - 60000, std::nullopt), Woken::deadline);
  EXPECT_EQ(timer.wait(0, std::nullopt), Woken::deadline);
}

TEST(WakeTimer, TheRelativeLimitEndsTheWaitBeforeAFarMoment) {
  WakeTimer timer = make();
  const auto start = std::chrono::steady_clock::now();
  // A moment an hour away loses to the 100 ms limit.
  EXPECT_EQ(timer.wait(wall_ms() + 3600000, 100), Woken::timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  // A zero limit with no moment returns timeout without blocking.
  EXPECT_EQ(timer.wait(std::nullopt, 0), Woken::timeout);
}

TEST(WakeTimer, APokeEndsAWaitWithoutLimits) {
  WakeTimer timer = make();
  std::thread poker([&] { timer.poke(); });
  EXPECT_EQ(timer.wait(std::nullopt, std::nullopt), Woken::poked);
  poker.join();
}

TEST(WakeTimer, APokeWhileNobodyWaitsEndsTheNextWaitOnly) {
  WakeTimer timer = make();
  timer.poke();
  timer.poke();
  EXPECT_EQ(timer.wait(wall_ms() + 3600000, std::nullopt), Woken::poked);
  // Both pokes were taken by that one wait.
  EXPECT_EQ(timer.wait(std::nullopt, 50), Woken::timeout);
}

TEST(WakeTimer, AnArmedMomentIsForgottenByTheNextWait) {
  WakeTimer timer = make();
  timer.poke();
  // The pending poke ends this wait before the 100 ms moment fires, which leaves that moment armed
  // for the next wait to clear.
  EXPECT_EQ(timer.wait(wall_ms() + 100, std::nullopt), Woken::poked);
  // The next wait has no moment: the earlier one must not end it.
  EXPECT_EQ(timer.wait(std::nullopt, 300), Woken::timeout);
}

}  // namespace
}  // namespace zelm::platform
