#pragma once

// Documents shared by the policy saver helper and the crash test.

#include <cstdint>
#include <string>
#include <vector>

#include "policy/policy.hpp"

namespace zelm::policy::testing {

// The n-th document: each differs in content and length from its neighbours,
// so a torn or mixed file can never pass for a whole one.
inline Policy numbered_policy(std::uint64_t n) {
  Policy p;
  p.enabled = n % 2 == 0;
  p.vram_budget_mib = n;
  p.backend = std::string(n % 977, 'b');
  if (n % 3 == 0) {
    p.active_hours = ActiveHours{.start = "22:00", .end = "06:00", .days = std::vector<std::uint8_t>{5}};
  }
  return p;
}

}  // namespace zelm::policy::testing
