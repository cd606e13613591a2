// The desktop screen saver's session idle time (KDE Plasma and others).
//
// The answer is taken as milliseconds, as KDE gives it. The old GNOME screen
// saver answered seconds, and 0 until it was active: read as milliseconds
// such an answer is far shorter than the truth, so it can only keep the
// worker waiting, never start it on a computer in use. GNOME's own monitor is
// asked before this one.

#include "platform/idle_sources_linux.hpp"

namespace zelm::platform::idle {

std::optional<std::uint64_t> screensaver(sd_bus* session, bus::Deadline deadline) {
  const bus::Object saver{"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                          "org.freedesktop.ScreenSaver"};
  return bus::call_for_u32(session, saver, "GetSessionIdleTime", deadline);
}

}  // namespace zelm::platform::idle
