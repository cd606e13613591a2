#pragma once

// The last steps of a whole-file replacement, apart so that tests can drive every branch with file
// operations that fail on demand.

#include <expected>
#include <filesystem>
#include <functional>
#include <system_error>

#include "platform/files.hpp"

namespace zelm::platform::sys::detail {

struct FileOps {
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  // Whether the path's metadata can be read.
  std::function<bool(const std::filesystem::path&)> exists;
  // Deletes a file (not a folder).
  std::function<std::error_code(const std::filesystem::path&)> remove_file;
};

[[nodiscard]] FileOps system_file_ops();

// Renames `temporary` onto `target`; where renaming onto an existing file fails, deletes the target and
// renames again. A failure names the target.
[[nodiscard]] std::expected<void, ReplaceFailure> move_into_place(const std::filesystem::path& temporary,
                                                                  const std::filesystem::path& target,
                                                                  const FileOps& ops);

}  // namespace zelm::platform::sys::detail
