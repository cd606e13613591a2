#pragma once

// Inside the desktop layer: what every POSIX system shares, for the per-platform files.

#include <expected>
#include <filesystem>
#include <string>

namespace zelm::platform::detail {

// "<kernel name> <release> <machine>" from uname(2), e.g. "Linux 6.1.0-18-amd64 x86_64".
[[nodiscard]] std::string kernel_text();

// Starts `program` with `argument`, our environment and its standard streams on /dev/null, and waits for
// its exit on a detached thread, which then reaps it.
[[nodiscard]] std::expected<void, std::string> start_and_reap(const std::filesystem::path& program,
                                                              const std::string& argument);

}  // namespace zelm::platform::detail
