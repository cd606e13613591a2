#pragma once

// Files the owner takes away (the diagnostics file): saved whole into the owner's downloads folder under a
// name not taken yet and told with the home folder as "~", and the folder they went to shown on the desktop.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace zelm::downloads {

enum class Failure {
  bad_name,    // "DOWNLOAD_NAME": not a plain file name
  no_folder,   // "DOWNLOAD_SAVE": there is no downloads folder (no home folder)
  not_saved,   // "DOWNLOAD_SAVE": the folder or the file cannot be written
  not_opened,  // "OPEN_FOLDER": the file manager cannot be started
};
[[nodiscard]] std::string_view code_of(Failure failure);
using DownloadError = error::Error<Failure>;

// Where files go: the downloads folder, and the home folder that shortens how its paths are told.
struct Place {
  std::optional<std::filesystem::path> folder;
  std::optional<std::filesystem::path> home;
};
// The owner's: the desktop's downloads folder and $HOME.
[[nodiscard]] Place owner_place();

struct Saved {
  std::filesystem::path path;
  std::string shown;  // the path with the home folder written "~": "~/Downloads/zelm-diagnostics-….json"
  bool operator==(const Saved&) const = default;
};

// 1 to 128 letters, digits, "-", "_" and ".", not starting with ".": a name that stays inside the folder
// and shows as itself.
[[nodiscard]] bool is_plain_name(std::string_view name);

// The path with a leading home folder written "~" ("~/Downloads/a.json"); otherwise the path as it is.
[[nodiscard]] std::string shown_path(const std::filesystem::path& path,
                                     const std::optional<std::filesystem::path>& home);

// Writes `bytes` into the place's folder (created when missing) under `name`, or "<stem> (N)<extension>"
// when that is taken; whole or not at all, never over an existing file.
[[nodiscard]] std::expected<Saved, DownloadError> save(const Place& place, std::string_view name,
                                                       std::string_view bytes);

// Shows a folder in the desktop's file manager: only an absolute path to a folder that exists (the one a
// file was saved into), passed to the program as one argument, never through a shell.
[[nodiscard]] std::expected<void, DownloadError> open_folder(const std::filesystem::path& folder);

}  // namespace zelm::downloads
