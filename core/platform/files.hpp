#pragma once

// Regular files opened safely (never through a link at the last step, never blocking on a FIFO or a
// device, refused with a clear error when the entry is not a regular file) and names that cannot be
// guessed for new ones.

#include <sys/types.h>

#include <cstddef>
#include <expected>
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

// The data folder and everything of ours in it are the owner's alone: folders 0700, files 0600.
inline constexpr mode_t private_folder_mode = 0700;
inline constexpr mode_t private_file_mode = 0600;

// Creates the folder and every missing folder above it, each 0700 whatever the umask. Folders that exist
// already are left as they are; an entry in the way that is not a folder fails with not_a_directory.
[[nodiscard]] Result<void> make_private_folders(const std::filesystem::path& folder);

// Opens a regular file as open_file does, creating it when missing (add O_EXCL to insist on a new one).
// The file is 0600 whatever the umask, also when it existed with a wider mode.
[[nodiscard]] Result<UniqueFd> open_private_file(const std::filesystem::path& path, int flags);

// Takes the group's and others' permissions off one entry of ours; true when it had any. A link, and an
// entry that belongs to another user, is left alone (false).
[[nodiscard]] Result<bool> restrict_to_owner(const std::filesystem::path& path);

// `prefix` followed by 32 lower-case hexadecimal digits from the system's random source.
[[nodiscard]] Result<std::string> random_name(std::string_view prefix);

// The step of a whole-file replacement that failed, and the path it names: the temporary file or the
// target (write), the target (replace), the folder (flush).
enum class ReplaceStep { write, replace, flush };
struct ReplaceFailure {
  ReplaceStep step = ReplaceStep::write;
  std::filesystem::path path;
  std::error_code error;
  bool operator==(const ReplaceFailure&) const = default;
};
// "cannot write ", "cannot replace " or "cannot flush ", the words that precede the path in a message.
[[nodiscard]] std::string_view step_words(ReplaceStep step);

// Replaces `target` whole, so that a reader (or a crash) never sees a half-written file: the bytes go to
// a new sibling of an unguessable name ("<target name>.tmp-<pid>-<32 hex>", never an entry someone
// planted), which is made owner-only (0600, whatever the umask), flushed to disk and renamed over the
// target; where renaming onto an existing file fails, the target is deleted first. The folder is flushed
// last. Temporary files of earlier replacements whose process is gone are removed first; a failed write
// removes its own.
struct ReplaceOptions {
  // Off for a file that only has to outlast this process, not the machine (what it describes does not
  // survive a power loss either): nothing is flushed to disk, and a crash still never leaves it torn.
  bool flush = true;
};
[[nodiscard]] std::expected<void, ReplaceFailure> replace_file(const std::filesystem::path& target,
                                                               std::string_view bytes,
                                                               ReplaceOptions options = {});

}  // namespace zelm::platform::sys

template <>
struct std::is_error_code_enum<zelm::platform::sys::FileError> : std::true_type {};
