#pragma once

// Process-level chores of the stand-in worker: what it inherited, stamps for
// benchmarks, the launch counter, the credential files, and exiting.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zelm::devworker {

// Lists the open descriptors ("0,1,2"), leaving out the one used to list them.
// Call it before the process opens anything of its own.
[[nodiscard]] std::string list_open_fds();

[[nodiscard]] std::uint64_t monotonic_ns();

// Appends one line to a file, creating it; failures are returned as text.
std::expected<void, std::string> append_line(const std::string& path, std::string_view line);

// Writes all bytes to a descriptor, retrying short writes; false on failure.
bool write_all(int fd, std::string_view bytes);

// Adds one to the number kept in `path` (under an exclusive lock, so
// concurrent workers count correctly) and returns the new value.
std::expected<std::uint64_t, std::string> next_launch_number(const std::string& path);

// Writes the device key at `device_key_path` and "refresh-token" beside it,
// each through a temporary file and a rename, readable by the owner only.
std::expected<void, std::string> write_credentials(const std::string& device_key_path);

// FNV-1a of a text, as 16 hex digits: lets tests tell secrets apart without storing them.
[[nodiscard]] std::string digest_hex(std::string_view text);

[[nodiscard]] std::expected<std::string, std::string> random_hex(std::size_t bytes);

// Where the exit stamp goes; set once at start.
void set_exit_stamp(std::optional<std::string> path);

// Writes the exit stamp, then ends the process at once with `code`.
[[noreturn]] void exit_now(int code);

// Ends the process by the given signal (the exit stamp is written first).
[[noreturn]] void exit_by_signal(int signal);

}  // namespace zelm::devworker
