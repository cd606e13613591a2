#pragma once

// The machine's idle time together with where it came from: the desktop the
// owner uses (GNOME's idle monitor, the desktop screen saver), the X server of
// an X11 session, the login manager's idle hint on a machine with no desktop,
// or nothing usable.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zelm::platform {

enum class IdleOrigin { none, gnome, screensaver, x11, logind, macos };

// "none", "gnome", "screensaver", "x11", "logind" or "macos".
[[nodiscard]] std::string_view name_of(IdleOrigin origin);

struct IdleSample {
  IdleOrigin source = IdleOrigin::none;
  std::optional<std::uint64_t> ms;  // set exactly when `source` is not none
  bool operator==(const IdleSample&) const = default;
};

// Asks the sources in their order and answers the first usable reading. Each
// question has a short time-out; a source that is absent, answers a value of
// the wrong type or one that cannot be true, or does not answer in time, is
// passed over.
[[nodiscard]] IdleSample idle_sample();

}  // namespace zelm::platform
