// The idle sources and the power reading against fake desktop services on
// private buses: which source answers, and how a source that is absent,
// broken or silent hands over to the next.

#include <time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/idle.hpp"
#include "platform/platform.hpp"
#include "platform/power.hpp"
#include "zelm/testing/env_guard.hpp"
#include "zelm/testing/fake_desktop.hpp"
#include "zelm/testing/temp_dir.hpp"

namespace zelm::platform {
namespace {

using namespace std::chrono_literals;
using zelm::testing::EnvGuard;
using zelm::testing::FakeDesktop;

std::uint64_t realtime_us() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

// Points this process at the fake buses (or at none), with no X display.
void use_buses(EnvGuard& env, const std::vector<std::string>& vars) {
  env.unset("DISPLAY");
  env.unset("WAYLAND_DISPLAY");
  env.unset("XDG_SESSION_TYPE");
  env.unset("XDG_RUNTIME_DIR");
  for (const std::string& var : vars) {
    const auto eq = var.find('=');
    env.set(var.substr(0, eq), var.substr(eq + 1));
  }
}

// One fake service and how it is set up before the reading.
struct Fake {
  std::string kind;
  std::vector<std::string> commands;
};

// The reading must come from `source` and lie in [low, high] ms; the fakes'
// clocks run on while the test does, so a reading is a little above what was
// set.
struct Row {
  const char* name;
  std::vector<Fake> fakes;
  IdleOrigin source;
  std::uint64_t low;
  std::uint64_t high;
};

// Two minutes ago on the wall clock, in the login manager's unit.
std::string two_minutes_ago() { return std::to_string(realtime_us() - 120000000ULL); }

TEST(IdleSources, AreAskedInOrderAndABrokenOneHandsOver) {
  const Fake mutter{"mutter", {"idle 70000"}};
  const Fake saver{"screensaver", {"idle 5000"}};
  const Fake logind{"logind", {"hint 1 " + two_minutes_ago()}};
  auto broken = [](Fake fake, const std::string& mode) {
    fake.commands.push_back("answer " + mode);
    return fake;
  };
  const std::vector<Row> rows = {
      {"GNOME's monitor comes first", {mutter, saver, logind}, IdleOrigin::gnome, 70000, 90000},
      {"then the desktop screen saver", {saver, logind}, IdleOrigin::screensaver, 5000, 25000},
      {"then the login manager", {logind}, IdleOrigin::logind, 120000, 140000},
      {"nothing at all", {}, IdleOrigin::none, 0, 0},
      {"monitor of the wrong type",
       {broken(mutter, "wrong-type"), saver},
       IdleOrigin::screensaver,
       5000,
       25000},
      {"monitor beyond the uptime", {broken(mutter, "huge"), saver}, IdleOrigin::screensaver, 5000, 25000},
      {"monitor negative", {broken(mutter, "negative"), saver}, IdleOrigin::screensaver, 5000, 25000},
      {"monitor failing", {broken(mutter, "error"), saver}, IdleOrigin::screensaver, 5000, 25000},
      {"monitor silent", {broken(mutter, "silent"), saver}, IdleOrigin::screensaver, 5000, 25000},
      {"screen saver of the wrong type",
       {broken(saver, "wrong-type"), logind},
       IdleOrigin::logind,
       120000,
       140000},
      {"screen saver at its maximum", {broken(saver, "huge"), logind}, IdleOrigin::logind, 120000, 140000},
      {"screen saver negative", {broken(saver, "negative"), logind}, IdleOrigin::logind, 120000, 140000},
      {"screen saver silent", {broken(saver, "silent"), logind}, IdleOrigin::logind, 120000, 140000},
      {"login manager of the wrong type", {broken(logind, "wrong-type")}, IdleOrigin::none, 0, 0},
      {"login manager idle from a moment to come", {broken(logind, "negative")}, IdleOrigin::none, 0, 0},
      {"login manager at the end of time", {broken(logind, "huge")}, IdleOrigin::none, 0, 0},
      {"login manager silent", {broken(logind, "silent")}, IdleOrigin::none, 0, 0},
      {"a session in use", {Fake{"logind", {"hint 0 " + two_minutes_ago()}}}, IdleOrigin::logind, 0, 0},
      {"no session at all: idle since the login manager says",
       {Fake{"logind", {"hint 1 0"}}},
       IdleOrigin::logind,
       realtime_us() / 1000 - 60000,
       realtime_us() / 1000 + 60000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeDesktop desktop;
    for (const Fake& fake : row.fakes) {
      auto& service = desktop.start(fake.kind);
      for (const std::string& command : fake.commands) ASSERT_EQ(service.send(command), "ok") << command;
    }
    EnvGuard env;
    use_buses(env, desktop.env());
    const auto began = std::chrono::steady_clock::now();
    const IdleSample sample = idle_sample();
    // Each silent source costs its short time-out, not sd-bus's 25 s.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_EQ(sample.source, row.source) << name_of(sample.source);
    if (row.source == IdleOrigin::none) {
      EXPECT_EQ(sample.ms, std::nullopt);
      continue;
    }
    ASSERT_TRUE(sample.ms.has_value());
    EXPECT_GE(*sample.ms, row.low);
    EXPECT_LE(*sample.ms, row.high);
  }
}

TEST(IdleSources, AMonitorThatVanishesHandsOverToTheNext) {
  FakeDesktop desktop;
  auto& mutter = desktop.start("mutter");
  ASSERT_EQ(mutter.send("idle 70000"), "ok");
  auto& saver = desktop.start("screensaver");
  ASSERT_EQ(saver.send("idle 5000"), "ok");
  EnvGuard env;
  use_buses(env, desktop.env());
  EXPECT_EQ(idle_sample().source, IdleOrigin::gnome);
  ASSERT_EQ(mutter.send("release"), "ok");
  EXPECT_EQ(idle_sample().source, IdleOrigin::screensaver);
  saver.vanish();
  EXPECT_EQ(idle_sample(), IdleSample{});
  // The session bus itself goes: still no hang and no reading.
  desktop.session().stop();
  EXPECT_EQ(idle_sample(), IdleSample{});
}

TEST(IdleSources, WithNoBusAndNoDisplayThereIsNoReading) {
  EnvGuard env;
  use_buses(env, {"DBUS_SESSION_BUS_ADDRESS=" + zelm::testing::no_bus,
                  "DBUS_SYSTEM_BUS_ADDRESS=" + zelm::testing::no_bus});
  EXPECT_EQ(idle_sample(), IdleSample{});
  EXPECT_EQ(idle_milliseconds(), std::nullopt);
  // Without an address the session bus is looked for in the runtime folder.
  env.unset("DBUS_SESSION_BUS_ADDRESS");
  zelm::testing::TempDir runtime;
  env.set("XDG_RUNTIME_DIR", runtime.path().string());
  EXPECT_EQ(idle_sample(), IdleSample{});
}

TEST(IdleSources, NamesAreTheOnesTheStatusShows) {
  const std::pair<IdleOrigin, const char*> rows[] = {
      {IdleOrigin::none, "none"}, {IdleOrigin::gnome, "gnome"},   {IdleOrigin::screensaver, "screensaver"},
      {IdleOrigin::x11, "x11"},   {IdleOrigin::logind, "logind"}, {IdleOrigin::macos, "macos"},
  };
  for (const auto& [origin, name] : rows) EXPECT_EQ(name_of(origin), name);
}

// A power-supply folder with one battery, discharging.
void write_discharging_battery(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "BAT0");
  std::ofstream(root / "BAT0" / "type") << "Battery\n";
  std::ofstream(root / "BAT0" / "status") << "Discharging\n";
}

TEST(PowerReading, ThePowerDaemonComesFirstThenTheKernelsFolder) {
  zelm::testing::TempDir sysfs;
  write_discharging_battery(sysfs.path());
  struct Case {
    const char* name;
    std::vector<std::string> commands;  // for the fake power daemon; none: no daemon
    std::optional<bool> expected;
  };
  const std::vector<Case> rows = {
      {"daemon says on battery", {"battery 1"}, true},
      // The daemon wins over the folder, which says discharging.
      {"daemon says on mains", {"battery 0"}, false},
      {"daemon answers the wrong type", {"battery 0", "answer wrong-type"}, true},
      {"daemon fails", {"battery 0", "answer error"}, true},
      {"daemon silent", {"battery 0", "answer silent"}, true},
      {"no daemon", {}, true},
  };
  for (const Case& row : rows) {
    SCOPED_TRACE(row.name);
    FakeDesktop desktop;
    if (!row.commands.empty()) {
      auto& upower = desktop.start("upower");
      for (const auto& command : row.commands) ASSERT_EQ(upower.send(command), "ok");
    }
    EnvGuard env;
    use_buses(env, desktop.env());
    EXPECT_EQ(on_battery(sysfs.path()), row.expected);
  }
}

}  // namespace
}  // namespace zelm::platform
