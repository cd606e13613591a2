#include "platform/power.hpp"

namespace zelm::platform {

// This platform's power supply is not read: unknown, so the battery rule
// never holds work back.
std::optional<bool> on_battery(const std::filesystem::path&) { return std::nullopt; }

}  // namespace zelm::platform
