/*
 * Turns idle readings given as doubles into whole milliseconds, refusing any value a uint64_t
 * cannot hold, and names each idle origin; idle_milliseconds keeps only the count from
 * idle_sample.
 */
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/idle.hpp"
#include "platform/platform.hpp"
#include "text/names.hpp"

namespace zelm::platform {

std::optional<std::uint64_t> idle_reading_from_millis(double milliseconds) {
  // 2^64 exactly; every double below it converts to a uint64_t without loss
  // of range.
  constexpr double limit = 18446744073709551616.0;
  // NaN, infinities, negatives and anything at or above 2^64 give no reading, since the cast below
  // would be undefined for them.
  if (std::isnan(milliseconds) || std::isinf(milliseconds) || milliseconds < 0.0 || milliseconds >= limit) {
    return std::nullopt;
  }
  // The cast truncates toward zero: 1999.7 ms becomes 1999.
  return static_cast<std::uint64_t>(milliseconds);
}

std::optional<std::uint64_t> idle_reading_from_seconds(double seconds) {
  return idle_reading_from_millis(seconds * 1000.0);
}

std::optional<std::uint64_t> idle_milliseconds() { return idle_sample().ms; }

std::string_view name_of(IdleOrigin origin) {
  static constexpr text::Named<IdleOrigin> names[] = {
      {IdleOrigin::none, "none"}, {IdleOrigin::gnome, "gnome"},   {IdleOrigin::screensaver, "screensaver"},
      {IdleOrigin::x11, "x11"},   {IdleOrigin::logind, "logind"}, {IdleOrigin::macos, "macos"}};
  return text::name_of(names, origin);
}

}  // namespace zelm::platform
