#pragma once

// What the command line asks for: a mode and its options.
//
//   ravilo-worker-ui [--background] [--port N]            the window (headless on N without a display)
//   ravilo-worker-ui --stdio [--restore]                  JSON requests on standard input
//   ravilo-worker-ui --headless [--background] [--port N] the control panel on 127.0.0.1:N (7420; 0 = free)
//   ravilo-worker-ui ctl <command> [<args JSON>] | ctl url
//   ravilo-worker-ui --version | --help

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelm::shell::lifecycle {

enum class Mode { window, stdio, headless, ctl, version, help };

struct CommandLine {
  Mode mode = Mode::window;
  std::uint16_t port = 7420;
  // The window is not shown at start (the tray, or the headless server, runs as usual).
  bool background = false;
  // stdio mode carries the owner's intent on as the other modes always do.
  bool restore = false;
  std::string ctl_command = {};
  std::optional<std::string> ctl_args = {};
  bool operator==(const CommandLine&) const = default;
};

inline constexpr std::string_view version_text = "ZELM Worker 0.1.0\n";
// `ctl url` prints the control panel's address instead of calling a command.
inline constexpr std::string_view ctl_url_command = "url";
extern const std::string_view usage_text;

// The failure is a one-line reason, e.g. "unknown option: --x".
[[nodiscard]] std::expected<CommandLine, std::string> parse_command_line(
    std::span<const std::string_view> args);

}  // namespace zelm::shell::lifecycle
