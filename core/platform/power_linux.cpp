// The power daemon knows best (it also follows supplies the kernel lists
// oddly); without it the kernel's power-supply folder decides.

#include "platform/bus_linux.hpp"
#include "platform/power.hpp"

namespace zelm::platform {

std::optional<bool> on_battery(const std::filesystem::path& sysfs_root) {
  if (const bus::Bus system = bus::connect(bus::Which::system)) {
    const bus::Object upower{"org.freedesktop.UPower", "/org/freedesktop/UPower", "org.freedesktop.UPower"};
    if (const auto on = bus::property_bool(system.get(), upower, "OnBattery", bus::deadline_from_now()))
      return on;
  }
  return on_battery_from_sysfs(sysfs_root);
}

}  // namespace zelm::platform
