#pragma once

// The worker's output: the launch log file, the two reader threads per
// process, and the line by which the worker announces its status port.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sys.hpp"
#include "supervisor/launch.hpp"

namespace zelm::supervisor {

using platform::sys::UniqueFd;

class Supervisor;

// One launch log, shared by the launch and the two readers; closed when the
// last of them lets go.
class LogFile {
 public:
  // Opens for appending, creating it when missing; the file is 0600 whatever the umask.
  [[nodiscard]] static std::expected<std::shared_ptr<LogFile>, LaunchError> open(std::filesystem::path path);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  friend void append_log(LogFile& log, std::string_view first, std::string_view second);
  LogFile(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  const std::filesystem::path path_;
  std::mutex mutex_;
  UniqueFd fd_;
};

// Appends the bytes in one write under the file's mutex, so lines from the
// two streams never mix. A write error loses the bytes and is otherwise
// ignored.
void append_log(LogFile& log, std::string_view bytes);
// The same for two pieces written as one.
void append_log(LogFile& log, std::string_view first, std::string_view second);

// The port of a "RAVILO_STATUS_PORT=<port>" line (surrounding white space
// ignored, one leading "+" allowed, 1 to 65535), or nothing.
[[nodiscard]] std::optional<std::uint16_t> parse_status_port_line(std::string_view line);

// Drains the worker's standard output into the log and records every port it
// announces while process number `launch` is the supervisor's current one.
[[nodiscard]] std::expected<void, std::string> start_stdout_reader(UniqueFd out, std::shared_ptr<LogFile> log,
                                                                   std::shared_ptr<Supervisor> supervisor,
                                                                   std::uint32_t launch);

// Drains the worker's standard error into the log.
[[nodiscard]] std::expected<void, std::string> start_log_reader(UniqueFd err, std::shared_ptr<LogFile> log);

}  // namespace zelm::supervisor
