// The command line: each accepted form and each refusal, as one table.

#include "shell/lifecycle/command_line.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zelm::shell::lifecycle {
namespace {

// Each row pairs an argument list with the exact result it must give. Whole values are compared,
// so a refused form must match its reason word for word, and an accepted one must match every
// field, defaults included.
TEST(CommandLine, ChoosesTheModeOrSaysWhyNot) {
  // The arguments are held as string_views in a vector, which converts to the span that
  // parse_command_line takes.
  struct Case {
    std::vector<std::string_view> args;
    std::expected<CommandLine, std::string> expected;
  };
  // The rows cover both orders where order is free ("--port 8080 --headless", "--restore
  // --stdio"). They cover each duplicate and each misplaced option, and the port limits 0 and
  // 65535 against 65536, -1, "" and "80x". "--port 0" alone is accepted because the default window
  // mode also takes a port.
  const Case cases[] = {
      {{}, CommandLine{.mode = Mode::window}},
      {{"--stdio"}, CommandLine{.mode = Mode::stdio}},
      {{"--headless"}, CommandLine{.mode = Mode::headless, .port = 7420}},
      {{"--headless", "--port", "0"}, CommandLine{.mode = Mode::headless, .port = 0}},
      {{"--headless", "--port=65535"}, CommandLine{.mode = Mode::headless, .port = 65535}},
      {{"--version"}, CommandLine{.mode = Mode::version}},
      {{"--help"}, CommandLine{.mode = Mode::help}},
      {{"-h"}, CommandLine{.mode = Mode::help}},
      {{"ctl", "sidecarStatus"}, CommandLine{.mode = Mode::ctl, .ctl_command = "sidecarStatus"}},
      {{"ctl", "killSidecar", R"({"graceMs":0})"},
       CommandLine{.mode = Mode::ctl, .ctl_command = "killSidecar", .ctl_args = R"({"graceMs":0})"}},
      {{"ctl", "url"}, CommandLine{.mode = Mode::ctl, .ctl_command = "url"}},
      {{"ctl", "url", "{}"}, std::unexpected(std::string("ctl url takes no arguments"))},
      {{"ctl"}, std::unexpected(std::string("ctl takes a command and optional JSON arguments"))},
      {{"ctl", "a", "{}", "x"},
       std::unexpected(std::string("ctl takes a command and optional JSON arguments"))},
      {{"--headless", "--port", "65536"}, std::unexpected(std::string("invalid port: 65536"))},
      {{"--headless", "--port", "-1"}, std::unexpected(std::string("invalid port: -1"))},
      {{"--headless", "--port", ""}, std::unexpected(std::string("invalid port: "))},
      {{"--headless", "--port", "80x"}, std::unexpected(std::string("invalid port: 80x"))},
      {{"--port", "8080", "--headless"}, CommandLine{.mode = Mode::headless, .port = 8080}},
      {{"--port", "0"}, CommandLine{.mode = Mode::window, .port = 0}},
      {{"--headless", "--port"}, std::unexpected(std::string("unknown option: --port"))},
      {{"--headless", "--port", "1", "--port", "2"}, std::unexpected(std::string("--port given twice"))},
      {{"--stdio", "--port", "1"}, std::unexpected(std::string("--port goes only with --headless"))},
      {{"--stdio", "--headless"}, std::unexpected(std::string("unknown option: --headless"))},
      {{"--window"}, std::unexpected(std::string("unknown option: --window"))},
      {{"--background"}, CommandLine{.mode = Mode::window, .background = true}},
      {{"--headless", "--background", "--port", "0"},
       CommandLine{.mode = Mode::headless, .port = 0, .background = true}},
      {{"--background", "--background"}, std::unexpected(std::string("--background given twice"))},
      {{"--stdio", "--background"},
       std::unexpected(std::string("--background goes only with the window or --headless"))},
      {{"--stdio", "--restore"}, CommandLine{.mode = Mode::stdio, .restore = true}},
      {{"--restore", "--stdio"}, CommandLine{.mode = Mode::stdio, .restore = true}},
      {{"--headless", "--restore"}, std::unexpected(std::string("--restore goes only with --stdio"))},
      {{"--restore"}, std::unexpected(std::string("--restore goes only with --stdio"))},
      {{"ctl", "--background"}, CommandLine{.mode = Mode::ctl, .ctl_command = "--background"}},
  };
  // A failing row is labelled with its arguments joined by spaces, with a trailing space; the
  // empty list shows as an empty label.
  for (const Case& c : cases) {
    std::string shown;
    for (auto a : c.args) shown += std::string(a) + " ";
    SCOPED_TRACE(shown);
    // Two std::expected values are equal only when both hold equal CommandLines (through the
    // defaulted ==) or both hold the same error text. A success never equals a failure.
    EXPECT_EQ(parse_command_line(c.args), c.expected);
  }
}

}  // namespace
}  // namespace zelm::shell::lifecycle
