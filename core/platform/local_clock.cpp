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

}  // namespace zelm::platform
