#include "supervisor/wait.hpp"

#include <algorithm>

namespace zelm::supervisor {

std::chrono::steady_clock::time_point deadline_after(std::uint64_t ms) {
  // About 30 years: far beyond any grace period or restart delay in use.
  constexpr std::uint64_t longest = 1'000'000'000'000ULL;
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(ms, longest));
}

}  // namespace zelm::supervisor
