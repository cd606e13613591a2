#pragma once

// Everything the worker writes on standard output and standard error: the
// port announcement, scripted lines, floods and state changes.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "config.hpp"

namespace zelm::devworker {

inline constexpr std::size_t flood_line_bytes = 128;

class Output {
 public:
  explicit Output(const Config& config) : config_(config) {}

  // Port line (or the scripts that replace it), then floods, then state
  // changes for as long as the process runs when those are asked for.
  void run(std::uint16_t port, std::uint64_t start_ns);

  void line(Stream stream, std::string_view text);

 private:
  void write(Stream stream, std::string_view bytes);
  void flood(Stream stream, std::uint64_t mib);
  void log_states(std::uint64_t start_ns);

  const Config& config_;
  std::mutex out_mutex_;
  std::mutex err_mutex_;
};

// What the stdout script says once "{port}" is replaced.
[[nodiscard]] std::string expand_port(std::string_view script, std::uint16_t port);

// The flood's line `seq` (0-based) for a stream named `name`, with its line ending.
[[nodiscard]] std::string flood_line(std::string_view name, std::uint64_t seq, bool crlf);

}  // namespace zelm::devworker
