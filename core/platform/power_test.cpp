// Reading the kernel's power-supply folder: which supplies count and what
// they say together.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/power.hpp"
#include "zelm/testing/temp_dir.hpp"

namespace zelm::platform {
namespace {

// The helpers leave unnamed fields empty, which matches what read_supplies stores for absent
// files. A default battery has present "1" and an empty scope, so it counts as the machine's own
// unless a row overrides these.
SupplyFiles mains(const char* online) { return {.type = "Mains", .online = online}; }
SupplyFiles battery(const char* status, const char* present = "1", const char* scope = "") {
  return {.type = "Battery", .present = present, .scope = scope, .status = status};
}

// The rows trace on_battery_from_supplies. With any mains listed, only the mains' online values
// decide, so mains("0") beside a "Full" battery gives true. An online mains returns false at once,
// so "x" beside "1" gives false rather than unknown. A "USB" type is not "Mains", so the battery's
// status decides.
TEST(PowerSupplies, AreJudgedTogether) {
  struct Row {
    const char* name;
    std::vector<SupplyFiles> supplies;
    std::optional<bool> expected;
  };
  const std::vector<Row> rows = {
      {"nothing listed (a desktop, a virtual machine)", {}, false},
      {"mains only", {mains("1")}, false},
      {"battery with mains online", {mains("1"), battery("Charging")}, false},
      {"battery with mains offline", {mains("0"), battery("Discharging")}, true},
      {"mains offline wins over a battery that says full", {mains("0"), battery("Full")}, true},
      {"one of two mains supplies online", {mains("0"), mains("1"), battery("Discharging")}, false},
      {"mains that cannot tell", {mains(""), battery("Discharging")}, std::nullopt},
      {"mains that cannot tell beside one online", {mains("x"), mains("1"), battery("Discharging")}, false},
      {"no mains listed, battery discharging", {battery("Discharging")}, true},
      {"no mains listed, battery charging", {battery("Charging")}, false},
      {"no mains listed, battery full", {battery("Full")}, false},
      {"no mains listed, battery not charging", {battery("Not charging")}, false},
      {"no mains listed, battery status unknown", {battery("Unknown")}, std::nullopt},
      {"an empty battery bay", {mains("0"), battery("Discharging", "0")}, false},
      {"only a mouse's battery", {mains("0"), battery("Discharging", "1", "Device")}, false},
      {"a USB supply is not mains", {{.type = "USB", .online = "1"}, battery("Discharging")}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(on_battery_from_supplies(row.supplies), row.expected);
  }
}

// supply_value cuts at the first line feed before trimming, so "\n1\n" gives "" and not "1". Only
// spaces, tabs and carriage returns are trimmed, which is why "\r\n" endings read cleanly.
TEST(PowerSupplies, AValueIsTheFirstLineWithoutItsBlanks) {
  const std::pair<const char*, const char*> rows[] = {
      {"Battery\n", "Battery"},
      {" 1 \n", "1"},
      {"Not charging\r\n", "Not charging"},
      {"Mains\nignored\n", "Mains"},
      {"\t0", "0"},
      {"", ""},
      {"\n1\n", ""},
      {"  \n", ""},
  };
  for (const auto& [raw, value] : rows) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(supply_value(raw), value);
  }
}

// This creates the supply's folder along with its first file, so a supply entry appears when its
// first value is written.
void write(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// A missing root makes the directory iterator fail, which gives nothing and no system battery. An
// empty but existing root lists no supplies, which gives false.
TEST(PowerSupplies, AreReadFromTheirFolder) {
  zelm::testing::TempDir root;
  EXPECT_EQ(on_battery_from_sysfs(root.path() / "missing"), std::nullopt);
  EXPECT_FALSE(has_system_battery(root.path() / "missing"));
  EXPECT_EQ(on_battery_from_sysfs(root.path()), false);

  // White space and the line feed around the values do not count.
  write(root.path() / "AC" / "type", "Mains\n");
  write(root.path() / "AC" / "online", " 0 \n");
  // BAT0 has no present or scope file, so both read as empty. Empty is not "0" and not "Device",
  // so BAT0 counts as the machine's battery. Together with AC online " 0 " trimmed to "0", that
  // gives true.
  write(root.path() / "BAT0" / "type", "Battery\n");
  write(root.path() / "BAT0" / "status", "Discharging\n");
  EXPECT_TRUE(has_system_battery(root.path()));
  EXPECT_EQ(on_battery_from_sysfs(root.path()), true);
  // One online mains is enough: the loop returns false before the battery's status is read.
  write(root.path() / "AC" / "online", "1\n");
  EXPECT_EQ(on_battery_from_sysfs(root.path()), false);

  // A battery that reports itself absent is no battery.
  write(root.path() / "BAT0" / "present", "0\n");
  // With present "0" no system battery is left, so has_system_battery is false.
  EXPECT_FALSE(has_system_battery(root.path()));
}

}  // namespace
}  // namespace zelm::platform
