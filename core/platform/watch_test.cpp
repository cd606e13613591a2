// The watch against fake desktop services on private buses: what it can
// announce, and that it tells of the changes asked for.

#include "platform/watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zelm/testing/env_guard.hpp"
#include "zelm/testing/fake_desktop.hpp"
#include "zelm/testing/temp_dir.hpp"

namespace zelm::platform {
namespace {

using namespace std::chrono_literals;
using zelm::testing::EnvGuard;
using zelm::testing::FakeDesktop;

constexpr auto kWait = 20s;

// Counts the watch's calls and lets the test wait for the next one.
class Told {
 public:
  std::function<void()> callback() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++count_;
      changed_.notify_all();
    };
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // True once more than `seen` calls were made.
  bool after(int seen) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return count_ > seen; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

void point_at(EnvGuard& env, const std::vector<std::string>& vars) {
  for (const std::string& var : vars) {
    const auto eq = var.find('=');
    env.set(var.substr(0, eq), var.substr(eq + 1));
  }
}

// Waits until the watch announces what `done` accepts; every change of what
// it announces is told, so the test waits on that.
bool announces_soon(Watch& watch, Told& told, const std::function<bool(const Announces&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  for (;;) {
    const int seen = told.count();
    if (done(watch.announces())) return true;
    if (std::chrono::steady_clock::now() >= deadline || !told.after(seen)) return false;
  }
}

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override { point_at(env_, desktop_.env()); }

  std::unique_ptr<Watch> start(WatchOptions options = {.power_supply_root = "/nonexistent"}) {
    auto watch = Watch::start(told_.callback(), std::move(options));
    if (!watch) {
      ADD_FAILURE() << watch.error();
      return nullptr;
    }
    return std::move(*watch);
  }

  FakeDesktop desktop_;
  EnvGuard env_;
  Told told_;
};

TEST_F(WatchTest, TellsOfTheOwnersNextInput) {
  auto& mutter = desktop_.start("mutter");
  auto watch = start();
  ASSERT_TRUE(watch);
  ASSERT_TRUE(announces_soon(*watch, told_, [](const Announces& a) { return a.idle; }));
  watch->want({.input = true});
  ASSERT_TRUE(mutter.holds_watches(1, 0));
  const int seen = told_.count();
  ASSERT_EQ(mutter.send("input"), "ok");
  EXPECT_TRUE(told_.after(seen));
  // The fired watch is armed again for the input after that.
  EXPECT_TRUE(mutter.holds_watches(1, 0));
  // No longer wanted: the monitor's watch goes.
  watch->want({});
  EXPECT_TRUE(mutter.holds_watches(0, 0));
}

TEST_F(WatchTest, TellsWhenTheIdleTimeIsReached) {
  auto& mutter = desktop_.start("mutter");
  auto watch = start();
  ASSERT_TRUE(watch);
  ASSERT_TRUE(announces_soon(*watch, told_, [](const Announces& a) { return a.idle; }));
  watch->want({.idle_reaches_ms = 60000});
  ASSERT_TRUE(mutter.holds_watches(0, 1));
  const int seen = told_.count();
  ASSERT_EQ(mutter.send("idle 70000"), "ok");
  EXPECT_TRUE(told_.after(seen));
  // Another requirement replaces the watch.
  watch->want({.idle_reaches_ms = 120000});
  EXPECT_TRUE(mutter.holds_watches(0, 1));
}

TEST_F(WatchTest, AnIdleTimeReachedBeforeTheWatchIsToldAtOnce) {
  auto& mutter = desktop_.start("mutter");
  ASSERT_EQ(mutter.send("idle 70000"), "ok");
  auto watch = start();
  ASSERT_TRUE(watch);
  ASSERT_TRUE(announces_soon(*watch, told_, [](const Announces& a) { return a.idle; }));
  const int seen = told_.count();
  watch->want({.idle_reaches_ms = 60000});
  EXPECT_TRUE(told_.after(seen));
}

TEST_F(WatchTest, AMonitorThatGoesOrStopsAnsweringIsNoLongerAnnounced) {
  auto* mutter = &desktop_.start("mutter");
  auto watch = start();
  ASSERT_TRUE(watch);
  ASSERT_TRUE(announces_soon(*watch, told_, [](const Announces& a) { return a.idle; }));
  mutter->vanish();
  EXPECT_TRUE(announces_soon(*watch, told_, [](const Announces& a) { return !a.idle; }));
  // A new monitor is taken up again.
  mutter = &desktop_.start("mutter");
  ASSERT_TRUE(announces_soon(*watch, told_, [](const Announces& a) { return a.idle; }));
  // It answers no more: after its time-out the cadence takes over.
  ASSERT_EQ(mutter->send("answer silent"), "ok");
  watch->want({.idle_reaches_ms = 60000});
  EXPECT_TRUE(announces_soon(*watch, told_, [](const Announces& a) { return !a.idle; }));
}

TEST_F(WatchTest, TellsOfAChangeOfPowerSupply) {
  auto& upower = desktop_.start("upower");
  auto watch = start();
  ASSERT_TRUE(watch);
  ASSERT_TRUE(
      announces_soon(*watch, told_, [](const Announces& a) { return a.power == PowerNews::announced; }));
  watch->want({.power = true});
  int seen = told_.count();
  ASSERT_EQ(upower.send("battery 1"), "ok");
  EXPECT_TRUE(told_.after(seen));
  seen = told_.count();
  ASSERT_EQ(upower.send("battery 0"), "ok");
  EXPECT_TRUE(told_.after(seen));
  upower.vanish();
  EXPECT_TRUE(announces_soon(*watch, told_, [](const Announces& a) { return a.power == PowerNews::none; }));
}

TEST_F(WatchTest, TheLoginManagersHintShortensAWaitWhereNoMonitorServes) {
  auto& logind = desktop_.start("logind");
  desktop_.start("upower");
  auto watch = start();
  ASSERT_TRUE(watch);
  // The power daemon's owner is asked after every match went out on the
  // system bus: once it is known, the hint's match is in place.
  ASSERT_TRUE(
      announces_soon(*watch, told_, [](const Announces& a) { return a.power == PowerNews::announced; }));
  watch->want({.input = true});
  const int seen = told_.count();
  ASSERT_EQ(logind.send("hint 0 0"), "ok");
  EXPECT_TRUE(told_.after(seen));
  // The hint also changes without a signal (console sessions): it is still
  // read at a cadence, so it is not announced as GNOME's monitor is.
  EXPECT_FALSE(watch->announces().idle);
}

TEST_F(WatchTest, ABatteryNobodyAnnouncesIsToBeReadAtACadence) {
  zelm::testing::TempDir sysfs;
  auto watch = start({.power_supply_root = sysfs.path()});
  ASSERT_TRUE(watch);
  EXPECT_EQ(watch->announces().power, PowerNews::none);
  std::filesystem::create_directories(sysfs.path() / "BAT0");
  std::ofstream(sysfs.path() / "BAT0" / "type") << "Battery\n";
  EXPECT_EQ(watch->announces().power, PowerNews::unannounced);
}

TEST(WatchWithoutBuses, AnnouncesNothingAndEndsCleanly) {
  EnvGuard env;
  env.set("DBUS_SESSION_BUS_ADDRESS", zelm::testing::no_bus);
  env.set("DBUS_SYSTEM_BUS_ADDRESS", zelm::testing::no_bus);
  Told told;
  auto watch = Watch::start(told.callback(), {.power_supply_root = "/nonexistent"});
  ASSERT_TRUE(watch);
  (*watch)->want({.input = true, .idle_reaches_ms = 1000, .power = true});
  EXPECT_EQ((*watch)->announces(), Announces{});
}

TEST_F(WatchTest, ABusThatGoesAwayIsLetGo) {
  desktop_.start("mutter");
  desktop_.start("upower");
  auto watch = start();
  ASSERT_TRUE(watch);
  ASSERT_TRUE(announces_soon(*watch, told_,
                             [](const Announces& a) { return a.idle && a.power == PowerNews::announced; }));
  desktop_.session().stop();
  EXPECT_TRUE(announces_soon(*watch, told_, [](const Announces& a) { return !a.idle; }));
  desktop_.system().stop();
  EXPECT_TRUE(announces_soon(*watch, told_, [](const Announces& a) { return a.power == PowerNews::none; }));
}

}  // namespace
}  // namespace zelm::platform
