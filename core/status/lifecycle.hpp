#pragma once

// The worker's lifecycle as its supervisor keeps it, and the names the control panel shows.

#include <cstdint>
#include <string_view>

namespace zelm::status {

// In their internal order.
enum class Lifecycle : std::uint8_t { starting, running, paused, down, error };

// "STARTING", "RUNNING", "PAUSED", "DOWN" or "ERROR".
[[nodiscard]] std::string_view lifecycle_name(Lifecycle lifecycle);

}  // namespace zelm::status
