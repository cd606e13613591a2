// The X11 reading against a real, headless X server.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/idle.hpp"
#include "platform/platform.hpp"
#include "zelm/testing/env_guard.hpp"
#include "zelm/testing/fake_desktop.hpp"
#include "zelm/testing/headless_x.hpp"

namespace zelm::platform {
namespace {

using zelm::testing::find_program;
using zelm::testing::HeadlessX;

TEST(IdleTimeX11, ReadsTheIdleTimeOfAReachableDisplay) {
  const auto xvfb = find_program("Xvfb");
  if (!xvfb) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps installs it)";
  zelm::testing::EnvGuard env;

  // No desktop service or login manager answers before or after it.
  env.set("DBUS_SESSION_BUS_ADDRESS", zelm::testing::no_bus);
  env.set("DBUS_SYSTEM_BUS_ADDRESS", zelm::testing::no_bus);
  env.unset("WAYLAND_DISPLAY");
  env.unset("XDG_SESSION_TYPE");

  HeadlessX server;
  ASSERT_TRUE(server.start(*xvfb));
  env.set("DISPLAY", server.display());
  EXPECT_EQ(idle_sample().source, IdleOrigin::x11);
  std::optional<std::uint64_t> previous;
  for (int i = 0; i < 3; ++i) {
    const auto reading = idle_milliseconds();
    ASSERT_TRUE(reading.has_value());
    // Nobody touches a headless server that started moments ago: its idle
    // time is small and only grows.
    EXPECT_LT(*reading, 600000u);
    if (previous) {
      EXPECT_GE(*reading, *previous);
    }
    previous = reading;
  }

  // Once the server is gone the display is unreachable: no reading.
  server.stop();
  EXPECT_EQ(idle_milliseconds(), std::nullopt);
}

// XWayland counts only the input of X11 programs: under a Wayland session
// the X server is never asked, even with a display at hand.
TEST(IdleTimeX11, IsNotAskedUnderAWaylandSession) {
  const auto xvfb = find_program("Xvfb");
  if (!xvfb) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps installs it)";
  HeadlessX server;
  ASSERT_TRUE(server.start(*xvfb));
  struct Row {
    const char* name;
    std::optional<std::string> wayland_display;
    std::optional<std::string> session_type;
    IdleOrigin expected;
  };
  const Row rows[] = {
      {"an X11 session", std::nullopt, "x11", IdleOrigin::x11},
      {"no session type", std::nullopt, std::nullopt, IdleOrigin::x11},
      {"a Wayland display", "wayland-0", std::nullopt, IdleOrigin::none},
      {"a Wayland display in a session called x11", "wayland-0", "x11", IdleOrigin::none},
      {"a Wayland session type", std::nullopt, "wayland", IdleOrigin::none},
      {"an empty Wayland display", "", std::nullopt, IdleOrigin::x11},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    zelm::testing::EnvGuard env;
    env.set("DBUS_SESSION_BUS_ADDRESS", zelm::testing::no_bus);
    env.set("DBUS_SYSTEM_BUS_ADDRESS", zelm::testing::no_bus);
    env.set("DISPLAY", server.display());
    env.set("WAYLAND_DISPLAY", row.wayland_display);
    env.set("XDG_SESSION_TYPE", row.session_type);
    const IdleSample sample = idle_sample();
    EXPECT_EQ(sample.source, row.expected) << name_of(sample.source);
    EXPECT_EQ(sample.ms.has_value(), row.expected != IdleOrigin::none);
  }
}

// The X server comes after the desktop's own services and before the login
// manager.
TEST(IdleTimeX11, ComesBetweenTheDesktopAndTheLoginManager) {
  const auto xvfb = find_program("Xvfb");
  if (!xvfb) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps installs it)";
  HeadlessX server;
  ASSERT_TRUE(server.start(*xvfb));
  zelm::testing::FakeDesktop desktop;
  auto& logind = desktop.start("logind");
  ASSERT_EQ(logind.send("hint 1 0"), "ok");
  zelm::testing::EnvGuard env;
  env.set("DBUS_SESSION_BUS_ADDRESS", desktop.session().address());
  env.set("DBUS_SYSTEM_BUS_ADDRESS", desktop.system().address());
  env.set("DISPLAY", server.display());
  env.unset("XDG_SESSION_TYPE");
  env.unset("WAYLAND_DISPLAY");
  EXPECT_EQ(idle_sample().source, IdleOrigin::x11);
  auto& mutter = desktop.start("mutter");
  EXPECT_EQ(idle_sample().source, IdleOrigin::gnome);
  // Under Wayland, with GNOME's monitor gone, the X server is passed over
  // and the login manager answers.
  env.set("WAYLAND_DISPLAY", "wayland-0");
  ASSERT_EQ(mutter.send("release"), "ok");
  EXPECT_EQ(idle_sample().source, IdleOrigin::logind);
}

}  // namespace
}  // namespace zelm::platform
