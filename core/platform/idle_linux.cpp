// The order in which a Linux machine's idle sources are asked: the desktop
// the owner uses first (GNOME's monitor, then the desktop screen saver), then
// the X server of an X11 session, then the login manager, which also serves
// machines with no desktop at all.

#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/bus_linux.hpp"
#include "platform/idle.hpp"
#include "platform/idle_sources_linux.hpp"

namespace zelm::platform {
namespace {

std::uint64_t clock_us(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

// No input can have been missed for longer than the machine has been up: a
// desktop answering more than that answers garbage.
std::optional<std::uint64_t> within_uptime(std::optional<std::uint64_t> ms) {
  if (ms && *ms > clock_us(CLOCK_BOOTTIME) / 1000) return std::nullopt;
  return ms;
}

bool set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// Under Wayland the X server sees only the input of X11 programs: its count
// would call a computer in use idle.
bool wayland_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return set("WAYLAND_DISPLAY") || (type != nullptr && std::string_view(type) == "wayland");
}

}  // namespace

IdleSample idle_sample() {
  if (const bus::Bus session = bus::connect(bus::Which::session)) {
    if (const auto ms = within_uptime(idle::gnome(session.get(), bus::deadline_from_now()))) {
      return {IdleOrigin::gnome, ms};
    }
    if (const auto ms = within_uptime(idle::screensaver(session.get(), bus::deadline_from_now()))) {
      return {IdleOrigin::screensaver, ms};
    }
  }
  if (!wayland_session()) {
    if (const auto ms = idle::x11()) return {IdleOrigin::x11, ms};
  }
  if (const bus::Bus system = bus::connect(bus::Which::system)) {
    if (const auto ms = idle::logind(system.get(), bus::deadline_from_now(), clock_us(CLOCK_REALTIME))) {
      return {IdleOrigin::logind, ms};
    }
  }
  return {};
}

}  // namespace zelm::platform
