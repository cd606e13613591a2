#include <ApplicationServices/ApplicationServices.h>

#include <cstdint>
#include <optional>

#include "platform/platform.hpp"

namespace zelm::platform {

std::optional<std::uint64_t> idle_milliseconds() {
  // The combined session state over every input event type (all 32 bits set).
  const double seconds = CGEventSourceSecondsSinceLastEventType(kCGEventSourceStateCombinedSessionState,
                                                                static_cast<CGEventType>(~std::uint32_t{0}));
  return idle_reading_from_seconds(seconds);
}

}  // namespace zelm::platform
