#include <ApplicationServices/ApplicationServices.h>

#include <cstdint>
#include <optional>

#include "platform/idle.hpp"
#include "platform/platform.hpp"

namespace zelm::platform {

IdleSample idle_sample() {
  // The combined session state over every input event type (all 32 bits set).
  const double seconds = CGEventSourceSecondsSinceLastEventType(kCGEventSourceStateCombinedSessionState,
                                                                static_cast<CGEventType>(~std::uint32_t{0}));
  const auto ms = idle_reading_from_seconds(seconds);
  if (!ms) return {};
  return {IdleOrigin::macos, ms};
}

}  // namespace zelm::platform
