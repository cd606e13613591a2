#pragma once

// The idle sources of a Linux machine, one file each; idle_linux.cpp asks
// them in order. Each answers milliseconds since the last input, or nothing
// when it is absent, answers something unusable or does not answer in time.

#include <systemd/sd-bus.h>

#include <cstdint>
#include <optional>

#include "platform/bus_linux.hpp"

namespace zelm::platform::idle {

// GNOME's idle monitor (Wayland or X11), on the session bus.
[[nodiscard]] std::optional<std::uint64_t> gnome(sd_bus* session, bus::Deadline deadline);

// The desktop screen saver's session idle time, on the session bus.
[[nodiscard]] std::optional<std::uint64_t> screensaver(sd_bus* session, bus::Deadline deadline);

// The X server named by DISPLAY, through its screen-saver extension.
[[nodiscard]] std::optional<std::uint64_t> x11();

// The login manager's idle hint over every session, on the system bus;
// `now_unix_us` is the wall clock the hint's moment is measured against.
[[nodiscard]] std::optional<std::uint64_t> logind(sd_bus* system, bus::Deadline deadline,
                                                  std::uint64_t now_unix_us);

}  // namespace zelm::platform::idle
