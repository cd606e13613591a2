// GNOME's own idle monitor: it sees every input of the session, Wayland
// programs included, and counts in milliseconds.

#include "platform/idle_sources_linux.hpp"

namespace zelm::platform::idle {

std::optional<std::uint64_t> gnome(sd_bus* session, bus::Deadline deadline) {
  const bus::Object monitor{"org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
                            "org.gnome.Mutter.IdleMonitor"};
  return bus::call_for_u64(session, monitor, "GetIdletime", deadline);
}

}  // namespace zelm::platform::idle
