#include <ctime>
#include <limits>
#include <optional>

#include "platform/platform.hpp"

namespace zelm::platform {

std::optional<LocalClock> local_clock(std::int64_t unix_seconds) {
  if (unix_seconds < std::numeric_limits<std::time_t>::min() ||
      unix_seconds > std::numeric_limits<std::time_t>::max()) {
    return std::nullopt;
  }
  const auto when = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  // localtime_r, unlike localtime, keeps no shared result: the gate may run
  // on any thread.
  if (localtime_r(&when, &parts) == nullptr) {
    return std::nullopt;
  }
  return LocalClock{.hour = parts.tm_hour, .minute = parts.tm_min, .days_since_sunday = parts.tm_wday};
}

std::optional<std::int64_t> local_day_start(std::int64_t unix_seconds) {
  if (unix_seconds < std::numeric_limits<std::time_t>::min() ||
      unix_seconds > std::numeric_limits<std::time_t>::max()) {
    return std::nullopt;
  }
  const auto when = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  if (localtime_r(&when, &parts) == nullptr) return std::nullopt;
  parts.tm_hour = 0;
  parts.tm_min = 0;
  parts.tm_sec = 0;
  // The zone's rules decide whether midnight falls in summer time.
  parts.tm_isdst = -1;
  const std::time_t start = std::mktime(&parts);
  if (start == static_cast<std::time_t>(-1) || start > when) return std::nullopt;
  return static_cast<std::int64_t>(start);
}

}  // namespace zelm::platform
