/*
 * Turns the program's arguments, without the program name, into a CommandLine or a one-line reason
 * for refusing them. A leading "ctl" takes the rest verbatim as a command name and optional JSON
 * arguments. Otherwise each argument is matched in turn as a mode, a flag or a port. The first bad
 * argument ends the parse, and the checks on how options combine run only after the loop, so
 * options may come in any order.
 */
#include "shell/lifecycle/command_line.hpp"

#include <charconv>

#include "error/try.hpp"

namespace zelm::shell::lifecycle {

// Each form listed here matches a check in parse_command_line: --port only with the server modes,
// and --restore only with --stdio.
const std::string_view usage_text =
    "usage: ravilo-worker-ui [--background] [--stdio [--restore] | --headless [--port N] | ctl <command> "
    "[<args JSON>] | --version | --help]\n"
    "  (no option)  open the window; without a display, run headless\n"
    "  --background start without showing the window (in the tray; headless: the server only)\n"
    "  --stdio      read one JSON request per line on standard input, answer one line each\n"
    "  --restore    with --stdio: carry on what the owner last asked of the worker, as the other modes do\n"
    "  --headless   serve the control panel on 127.0.0.1 (port 7420, or N; 0 picks a free one)\n"
    "               and print its address, with its access token, on standard output\n"
    "  ctl          call a command of the running instance, e.g. `ravilo-worker-ui ctl sidecarStatus`;\n"
    "               `ravilo-worker-ui ctl url` prints its control panel address\n";

namespace {

// Accepts only a whole decimal string in 0..65535. For example, "-1" parses no digits, "80x"
// leaves the end short of the text, "" is refused outright, and "65536" parses but is over the
// range.
std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > 65535)
    return std::unexpected("invalid port: " + std::string(text));
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::expected<CommandLine, std::string> parse_command_line(std::span<const std::string_view> args) {
  CommandLine line;
  // "ctl" counts only in first place, and nothing after it is read as an option, so "ctl
  // --background" names the command "--background".
  if (!args.empty() && args[0] == "ctl") {
    // This is "ctl" plus a command, with at most one JSON argument: 2 or 3 entries in all.
    if (args.size() < 2 || args.size() > 3)
      return std::unexpected(std::string("ctl takes a command and optional JSON arguments"));
    line.mode = Mode::ctl;
    line.ctl_command = std::string(args[1]);
    if (args.size() == 3) {
      // The url command prints an address rather than calling anything, so it has no use for
      // arguments.
      if (args[1] == ctl_url_command) return std::unexpected(std::string("ctl url takes no arguments"));
      line.ctl_args = std::string(args[2]);
    }
    return line;
  }
  bool mode_given = false;
  bool port_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    std::optional<Mode> mode;
    if (arg == "--stdio")
      mode = Mode::stdio;
    else if (arg == "--headless")
      mode = Mode::headless;
    else if (arg == "--version")
      mode = Mode::version;
    else if (arg == "--help" || arg == "-h")
      mode = Mode::help;
    if (mode) {
      // A second mode is reported as an unknown option under its own name, so "--stdio --headless"
      // gives "unknown option: --headless".
      if (mode_given) return std::unexpected("unknown option: " + std::string(arg));
      mode_given = true;
      line.mode = *mode;
      continue;
    }
    if (arg == "--background" || arg == "--restore") {
      // Binding a reference lets both flags share the one duplicate check and setter.
      bool& flag = arg == "--background" ? line.background : line.restore;
      if (flag) return std::unexpected(std::string(arg) + " given twice");
      flag = true;
      continue;
    }
    std::string_view port;
    if (arg.starts_with("--port=")) {
      // The 7 is the length of "--port=".
      port = arg.substr(7);
    } else if (arg == "--port" && i + 1 < args.size()) {
      port = args[++i];
    } else {
      return std::unexpected("unknown option: " + std::string(arg));
    }
    if (port_given) return std::unexpected(std::string("--port given twice"));
    port_given = true;
    // A bad value ends the parse with parse_port's reason, such as "invalid port: 80x".
    auto parsed = ZELM_TRY(parse_port(port));
    line.port = parsed;
  }
  // The port is for the server: headless, or the default mode without a display.
  if (port_given && line.mode != Mode::headless && line.mode != Mode::window)
    return std::unexpected(std::string("--port goes only with --headless"));
  // Like --port, --background is checked after the loop, so its position relative to the mode does
  // not matter.
  if (line.background && line.mode != Mode::headless && line.mode != Mode::window)
    return std::unexpected(std::string("--background goes only with the window or --headless"));
  // This accepts both "--stdio --restore" and "--restore --stdio".
  if (line.restore && line.mode != Mode::stdio)
    return std::unexpected(std::string("--restore goes only with --stdio"));
  return line;
}

}  // namespace zelm::shell::lifecycle
