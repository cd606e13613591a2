#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "platform/idle_sources_linux.hpp"
#include "platform/platform.hpp"

namespace zelm::platform::idle {
namespace {

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
struct InfoFree {
  void operator()(XScreenSaverInfo* info) const { XFree(info); }
};

// Xlib's default reaction to a lost connection is to end the process; the
// core never does that, so a broken connection just gives no reading.
void keep_running_on_io_error(Display*, void*) {}

}  // namespace

std::optional<std::uint64_t> x11() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') {
    return std::nullopt;
  }
  // A connection of our own per reading: the gate runs on whichever thread
  // asks, and readings are rare.
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(name));
  if (!display) {
    return std::nullopt;
  }
  XSetIOErrorExitHandler(display.get(), keep_running_on_io_error, nullptr);
  int event_base = 0;
  int error_base = 0;
  if (XScreenSaverQueryExtension(display.get(), &event_base, &error_base) == 0) {
    return std::nullopt;
  }
  std::unique_ptr<XScreenSaverInfo, InfoFree> info(XScreenSaverAllocInfo());
  if (!info || XScreenSaverQueryInfo(display.get(), DefaultRootWindow(display.get()), info.get()) == 0) {
    return std::nullopt;
  }
  return idle_reading_from_millis(static_cast<double>(info->idle));
}

}  // namespace zelm::platform::idle
