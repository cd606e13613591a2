#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/idle.hpp"
#include "platform/platform.hpp"

namespace zelm::platform {

std::optional<std::uint64_t> idle_reading_from_millis(double milliseconds) {
  // 2^64 exactly; every double below it converts to a uint64_t without loss
  // of range.
  constexpr double limit = 18446744073709551616.0;
  if (std::isnan(milliseconds) || std::isinf(milliseconds) || milliseconds < 0.0 || milliseconds >= limit) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(milliseconds);
}

std::optional<std::uint64_t> idle_reading_from_seconds(double seconds) {
  return idle_reading_from_millis(seconds * 1000.0);
}

std::optional<std::uint64_t> idle_milliseconds() { return idle_sample().ms; }

std::string_view name_of(IdleOrigin origin) {
  switch (origin) {
    case IdleOrigin::none:
      return "none";
    case IdleOrigin::gnome:
      return "gnome";
    case IdleOrigin::screensaver:
      return "screensaver";
    case IdleOrigin::x11:
      return "x11";
    case IdleOrigin::logind:
      return "logind";
    case IdleOrigin::macos:
      return "macos";
  }
  return "none";
}

}  // namespace zelm::platform
