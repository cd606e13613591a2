// The worker's status-port announcement, from arbitrary bytes on its output.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "supervisor/output.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto port = zelm::supervisor::parse_status_port_line(line);
  if (port) {
    // An accepted line names a real port and carries the prefix.
    if (*port == 0 || line.find("RAVILO_STATUS_PORT=") == std::string_view::npos) __builtin_trap();
  }
  // White space around the line never changes the outcome.
  const std::string padded = " \t" + std::string(line) + "\r\n ";
  if (zelm::supervisor::parse_status_port_line(padded) != port) __builtin_trap();
  return 0;
}
