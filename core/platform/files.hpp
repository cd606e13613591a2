#pragma once

// Regular files opened safely (never through a link at the last step, never blocking on a FIFO or a
// device, refused with a clear error when the entry is not a regular file) and names that cannot be
// guessed for new ones.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/sys.hpp"

namespace zelm::platform::sys {

// Errors of this layer's own, beside the system's error numbers.
enum class FileError { not_regular_file = 1 };
[[nodiscard]] std::error_code make_error_code(FileError error);

// Opens a regular file with the given open(2) flags plus close-on-exec; `mode` applies when O_CREAT
// creates it. The entry's type is checked before it is opened, so a FIFO or a device is never opened
// for real; a link, a folder, a FIFO or a device fails with FileError::not_regular_file.
[[nodiscard]] Result<UniqueFd> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0);

// The whole content of a regular file opened as above; more than `max_bytes` fails with
// std::errc::file_too_large without reading further.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// `prefix` followed by 32 lower-case hexadecimal digits from the system's random source.
[[nodiscard]] Result<std::string> random_name(std::string_view prefix);

}  // namespace zelm::platform::sys

template <>
struct std::is_error_code_enum<zelm::platform::sys::FileError> : std::true_type {};
