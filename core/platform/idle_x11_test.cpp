// The X11 reading against a real, headless X server.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/idle.hpp"
#include "platform/platform.hpp"
#include "zelm/testing/env_guard.hpp"
#include "zelm/testing/fake_desktop.hpp"

extern char** environ;

namespace zelm::platform {
namespace {

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return std::nullopt;
}

// An Xvfb server on a display number it picks itself and reports when ready.
class HeadlessX {
 public:
  bool start(const std::string& program) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // -noreset: a server that resets when its last client leaves refuses
    // connections while it does, as no desktop session's server would.
    std::vector<std::string> args = {program, "-displayfd", "3", "-noreset", "-nolisten",
                                     "tcp",   "-screen",    "0", "64x64x8"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    if (rc != 0) {
      ::close(ready[0]);
      pid_ = -1;
      return false;
    }
    // The server writes its display number and a line feed once it accepts
    // connections.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (number.empty() || number.back() != '\n') {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{ready[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char c;
      if (::read(ready[0], &c, 1) != 1) break;
      number += c;
    }
    ::close(ready[0]);
    if (number.empty() || number.back() != '\n') return false;
    number.pop_back();
    display_ = ":" + number;
    return true;
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  ~HeadlessX() { stop(); }

  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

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
