// The policy reader on arbitrary bytes: it must never crash, and whatever it
// accepts must write out and read back as the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "policy/gate.hpp"
#include "policy/policy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto policy = zelm::policy::parse_policy_text(text);
  if (!policy) return 0;
  // Accepted input was valid UTF-8, so the record always serializes.
  const auto written = zelm::policy::policy_file_text(*policy);
  if (!written) std::abort();
  const auto again = zelm::policy::parse_policy_text(*written);
  if (!again || !(*again == *policy)) std::abort();
  // The gate judges any stored record without failing, on battery or not.
  (void)zelm::policy::gate(*policy, {.minute_of_day = 0, .weekday = 1}, std::nullopt);
  const auto on_battery = zelm::policy::gate(*policy, {.minute_of_day = 0, .weekday = 1}, 0, true);
  // Only a policy that pauses on battery may refuse for it.
  if (on_battery.refusal() == zelm::policy::RefusalKind::on_battery && !policy->pause_on_battery)
    std::abort();
  return 0;
}
