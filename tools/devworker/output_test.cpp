/*
 * Checks port expansion with repeated, absent and malformed placeholders, and the exact byte
 * layout of flood lines for both line endings.
 */
#include "output.hpp"

#include <string>

#include <gtest/gtest.h>

namespace zelm::devworker {
namespace {

TEST(Output, ExpandsEveryPortPlaceholder) {
  struct Row {
    std::string script;
    std::string out;
  };
  const Row rows[] = {
      {"RAVILO_STATUS_PORT={port}\n", "RAVILO_STATUS_PORT=8123\n"},
      {"{port}{port}", "81238123"},
      {"no placeholder", "no placeholder"},
      {"{por}{port", "{por}{port"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.script);
    EXPECT_EQ(expand_port(row.script, 8123), row.out);
  }
}

TEST(Output, FloodLinesHaveAFixedSize) {
  EXPECT_EQ(flood_line("stdout", 0, false), "flood stdout 0000000000 " + std::string(103, 'x') + "\n");
  // A ten-digit sequence still fits the 24-character head. With CRLF, one fewer padding byte keeps
  // the line at 128 bytes.
  EXPECT_EQ(flood_line("stderr", 4'294'967'296, true),
            "flood stderr 4294967296 " + std::string(102, 'x') + "\r\n");
}

}  // namespace
}  // namespace zelm::devworker
