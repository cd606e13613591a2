#pragma once

// The owner's desktop and system, as the app shows them: the folder downloads go to, opening a folder in
// the file manager, and the operating system's own name for itself.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace zelm::platform {

// The folder the owner's downloads go to: on Linux the desktop's setting (the XDG user folders), else
// $HOME/Downloads; nothing when there is no home folder.
[[nodiscard]] std::optional<std::filesystem::path> downloads_folder();

// The owner's home folder ($HOME); nothing when it is not set.
[[nodiscard]] std::optional<std::filesystem::path> home_folder();

struct SystemDescription {
  // The system's own name with its version ("Debian GNU/Linux 12 (bookworm)", "macOS 14.4"); nothing where
  // the system does not say.
  std::optional<std::string> os;
  // The kernel, its release and the machine ("Linux 6.1.0-18-amd64 x86_64").
  std::string kernel;
  bool operator==(const SystemDescription&) const = default;
};
[[nodiscard]] SystemDescription describe_system();

// Shows the folder in the desktop's file manager (xdg-open on Linux, open on macOS) and returns at once;
// the program's exit is waited for on a thread of its own. Fails with a text when it cannot be started.
[[nodiscard]] std::expected<void, std::string> open_folder(const std::filesystem::path& folder);

}  // namespace zelm::platform
