#pragma once

// Whether the machine runs on battery: from the power daemon where one runs,
// else from the kernel's power-supply folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelm::platform {

inline const std::filesystem::path power_supply_root = "/sys/class/power_supply";

// true on battery, false on mains or with no battery; nothing when unknown.
// `sysfs_root` is the power-supply folder read when no power daemon answers.
[[nodiscard]] std::optional<bool> on_battery(const std::filesystem::path& sysfs_root = power_supply_root);

// A value as the kernel's power-supply files hold it: the first line without
// the white space around it.
[[nodiscard]] std::string supply_value(std::string_view raw);

// What one entry of the kernel's power-supply folder says: the values of its
// `type`, `online`, `present`, `scope` and `status` files (absent files
// empty).
struct SupplyFiles {
  std::string type{};
  std::string online{};
  std::string present{};
  std::string scope{};
  std::string status{};
};

// On battery when the machine's own battery is present and every mains
// supply is offline; with a battery and no mains supply listed, the
// battery's status decides ("Discharging" is on battery). No battery (or
// only those of attached devices): false. Nothing when it cannot tell.
[[nodiscard]] std::optional<bool> on_battery_from_supplies(const std::vector<SupplyFiles>& supplies);

// The entries of `root` (normally /sys/class/power_supply) read and judged.
[[nodiscard]] std::optional<bool> on_battery_from_sysfs(const std::filesystem::path& root);

// Whether `root` lists a battery of the machine's own (one whose change of
// supply nobody may announce).
[[nodiscard]] bool has_system_battery(const std::filesystem::path& root);

}  // namespace zelm::platform
