#pragma once

// Deadlines of the supervisor's waits.

#include <chrono>
#include <cstdint>

namespace zelm::supervisor {

// Now plus `ms` on the monotonic clock; a delay too large to represent waits
// as good as forever.
[[nodiscard]] std::chrono::steady_clock::time_point deadline_after(std::uint64_t ms);

}  // namespace zelm::supervisor
