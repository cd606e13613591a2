// The kernel's power-supply folder: one entry per supply, each a folder of
// small text files.

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/power.hpp"
#include "platform/sys.hpp"

namespace zelm::platform {
namespace {

// The value of a small file; empty when it cannot be read.
std::string first_word(const std::filesystem::path& file) {
  auto fd = sys::open(file, O_RDONLY);
  if (!fd) return {};
  std::array<char, 64> buffer{};
  const auto got = sys::read_all(fd->get(), buffer);
  if (!got) return {};
  return supply_value(std::string_view(buffer.data(), *got));
}

// A battery of the machine itself: batteries of attached devices (a mouse, a
// keyboard) say "Device" in `scope`, and an empty battery bay says 0 in
// `present`.
bool system_battery(const SupplyFiles& supply) {
  return supply.type == "Battery" && supply.scope != "Device" && supply.present != "0";
}

std::optional<std::vector<SupplyFiles>> read_supplies(const std::filesystem::path& root) {
  std::error_code error;
  std::filesystem::directory_iterator entries(root, error);
  if (error) return std::nullopt;
  std::vector<SupplyFiles> supplies;
  for (const auto& entry : entries) {
    const std::filesystem::path& folder = entry.path();
    supplies.push_back({.type = first_word(folder / "type"),
                        .online = first_word(folder / "online"),
                        .present = first_word(folder / "present"),
                        .scope = first_word(folder / "scope"),
                        .status = first_word(folder / "status")});
  }
  return supplies;
}

}  // namespace

std::string supply_value(std::string_view raw) {
  std::string_view text = raw.substr(0, raw.find('\n'));
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::optional<bool> on_battery_from_supplies(const std::vector<SupplyFiles>& supplies) {
  if (std::none_of(supplies.begin(), supplies.end(), system_battery)) return false;
  bool mains = false;
  bool unknown = false;
  for (const SupplyFiles& supply : supplies) {
    if (supply.type != "Mains") continue;
    mains = true;
    if (supply.online == "1") return false;
    if (supply.online != "0") unknown = true;
  }
  if (mains) return unknown ? std::nullopt : std::optional<bool>(true);
  // No mains supply listed: the batteries say whether they are drained.
  bool discharging = false;
  for (const SupplyFiles& supply : supplies) {
    if (!system_battery(supply)) continue;
    if (supply.status == "Discharging") {
      discharging = true;
    } else if (supply.status != "Charging" && supply.status != "Full" && supply.status != "Not charging") {
      unknown = true;
    }
  }
  if (discharging) return true;
  return unknown ? std::nullopt : std::optional<bool>(false);
}

std::optional<bool> on_battery_from_sysfs(const std::filesystem::path& root) {
  const auto supplies = read_supplies(root);
  if (!supplies) return std::nullopt;
  return on_battery_from_supplies(*supplies);
}

bool has_system_battery(const std::filesystem::path& root) {
  const auto supplies = read_supplies(root);
  return supplies && std::any_of(supplies->begin(), supplies->end(), system_battery);
}

}  // namespace zelm::platform
