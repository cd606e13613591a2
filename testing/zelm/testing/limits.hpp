#pragma once

// The owner's limits as the keeper's tests and benchmark set them: an enabled
// policy with active hours and an idle requirement.

#include <cstdint>
#include <optional>
#include <utility>

#include "policy/policy.hpp"

namespace zelm::testing {

inline policy::Policy limits(std::optional<policy::ActiveHours> hours, std::uint32_t idle_minutes = 0) {
  policy::Policy p;
  p.enabled = true;
  p.active_hours = std::move(hours);
  p.idle_only_minutes = idle_minutes;
  return p;
}

}  // namespace zelm::testing
