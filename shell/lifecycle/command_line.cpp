#include "command_line.hpp"

#include <charconv>

namespace zelm::shell::lifecycle {

const std::string_view usage_text =
    "usage: ravilo-worker-ui [--stdio | --headless [--port N] | ctl <command> [<args JSON>] | --version | "
    "--help]\n"
    "  (no option)  open the window; without a display, run headless\n"
    "  --stdio      read one JSON request per line on standard input, answer one line each\n"
    "  --headless   serve the control panel on 127.0.0.1 (port 7420, or N; 0 picks a free one)\n"
    "               and print its address, with its access token, on standard output\n"
    "  ctl          call a command of the running instance, e.g. `ravilo-worker-ui ctl sidecarStatus`\n";

namespace {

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
  if (args.empty()) return line;
  const std::string_view first = args[0];
  if (first == "ctl") {
    if (args.size() < 2 || args.size() > 3)
      return std::unexpected(std::string("ctl takes a command and optional JSON arguments"));
    line.mode = Mode::ctl;
    line.ctl_command = std::string(args[1]);
    if (args.size() == 3) line.ctl_args = std::string(args[2]);
    return line;
  }
  if (args.size() == 1) {
    if (first == "--stdio")
      line.mode = Mode::stdio;
    else if (first == "--headless")
      line.mode = Mode::headless;
    else if (first == "--version")
      line.mode = Mode::version;
    else if (first == "--help" || first == "-h")
      line.mode = Mode::help;
    else
      return std::unexpected("unknown option: " + std::string(first));
    return line;
  }
  if (first != "--headless") return std::unexpected("unknown option: " + std::string(first));
  line.mode = Mode::headless;
  std::string_view port;
  if (args.size() == 2 && args[1].starts_with("--port=")) {
    port = args[1].substr(7);
  } else if (args.size() == 3 && args[1] == "--port") {
    port = args[2];
  } else {
    return std::unexpected("unknown option: " + std::string(args[1]));
  }
  auto parsed = parse_port(port);
  if (!parsed) return std::unexpected(parsed.error());
  line.port = *parsed;
  return line;
}

}  // namespace zelm::shell::lifecycle
