#pragma once

// Starting the app when the owner signs in: an entry in the desktop session's autostart folder that
// starts the executable with --background (its tray, or its server, and no window).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace zelm::platform {

// Writes the entry (`enabled`, rewritten only when its text differs) or removes it. The error says what
// failed, for the log.
[[nodiscard]] std::expected<void, std::string> set_autostart(bool enabled,
                                                             const std::filesystem::path& executable);

// Where the entry lives; nothing where this platform has no place for it (or no home folder).
//   XDG desktops: $XDG_CONFIG_HOME/autostart (an absolute $XDG_CONFIG_HOME only), else
//   $HOME/.config/autostart; the file is ravilo-worker-ui.desktop.
[[nodiscard]] std::optional<std::filesystem::path> autostart_entry_path();

// The XDG desktop entry for `executable`: its Exec line quotes the path as the desktop entry rules ask.
// A path that cannot stand in an entry (not UTF-8, a line break or another control character) is an
// error.
[[nodiscard]] std::expected<std::string, std::string> xdg_autostart_entry(
    const std::filesystem::path& executable);

}  // namespace zelm::platform
