// The power-supply folder's values on arbitrary bytes: each input is a list
// of supplies, five files each (type, online, present, scope, status),
// separated by NUL bytes. The judgement never fails and keeps its two sure
// rules: no battery of the machine's own means mains, and a mains supply
// online means mains.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/power.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> values;
  for (;;) {
    const auto end = input.find('\0');
    std::string value = zelm::platform::supply_value(input.substr(0, end));
    // A value never keeps a line feed or the blanks around it.
    if (value.find('\n') != std::string::npos) std::abort();
    if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) std::abort();
    values.push_back(std::move(value));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  std::vector<zelm::platform::SupplyFiles> supplies;
  bool battery = false;
  bool mains_online = false;
  for (std::size_t i = 0; i + 5 <= values.size(); i += 5) {
    const zelm::platform::SupplyFiles supply{.type = values[i],
                                             .online = values[i + 1],
                                             .present = values[i + 2],
                                             .scope = values[i + 3],
                                             .status = values[i + 4]};
    battery = battery || (supply.type == "Battery" && supply.scope != "Device" && supply.present != "0");
    mains_online = mains_online || (supply.type == "Mains" && supply.online == "1");
    supplies.push_back(supply);
  }
  const auto on_battery = zelm::platform::on_battery_from_supplies(supplies);
  if ((!battery || mains_online) && on_battery != false) std::abort();
  return 0;
}
