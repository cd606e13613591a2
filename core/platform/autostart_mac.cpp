// The sign-in entry on macOS: not made yet. (A LaunchAgent would be the place.) Asking for it says so;
// turning it off has nothing to remove.

#include "platform/autostart.hpp"

namespace zelm::platform {

std::optional<std::filesystem::path> autostart_entry_path() { return std::nullopt; }

std::expected<void, std::string> set_autostart(bool enabled, const std::filesystem::path&) {
  if (!enabled) return {};
  return std::unexpected(std::string("starting at sign-in is not available on macOS yet"));
}

}  // namespace zelm::platform
