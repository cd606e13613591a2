#include <cstdint>
#include <optional>

#include "platform/platform.hpp"

namespace zelm::platform {

// This platform offers no idle time: a policy that asks for idle time then
// refuses with the "cannot determine machine idle time" message.
std::optional<std::uint64_t> idle_milliseconds() { return std::nullopt; }

}  // namespace zelm::platform
