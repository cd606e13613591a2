/*
 * Saves bytes under a checked plain name into a place's folder and opens a folder in the desktop's
 * file manager. save runs is_plain_name, then ready_folder, then platform::sys::write_new_file,
 * then shown_path. Any failure along the way becomes a DownloadError whose Failure code_of turns
 * into a code string. open_folder checks that the path is an absolute, existing directory before
 * passing it to platform::open_folder.
 */
#include "downloads/downloads.hpp"

#include <system_error>

#include "error/try.hpp"
#include "paths/paths.hpp"
#include "platform/desktop.hpp"
#include "platform/files.hpp"

namespace zelm::downloads {
namespace fs = std::filesystem;
namespace {

// The limit is in bytes, which here are also characters, since every allowed character is a single
// byte.
constexpr std::size_t max_name = 128;

bool name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

DownloadError failure(Failure kind, std::string message) { return {kind, std::move(message)}; }

// The folder, made when missing (the owner may never have had a downloads folder).
std::expected<fs::path, DownloadError> ready_folder(const Place& place) {
  if (!place.folder)
    return std::unexpected(failure(Failure::no_folder, "there is no home folder to save into"));
  std::error_code ec;
  // create_directories succeeds when the folder already exists. It fails when a parent is a
  // regular file, for example with "Not a directory".
  fs::create_directories(*place.folder, ec);
  if (ec)
    return std::unexpected(
        failure(Failure::not_saved, "cannot create " + paths::display(*place.folder) + ": " + ec.message()));
  return *place.folder;
}

}  // namespace

std::string_view code_of(Failure failure) {
  switch (failure) {
    case Failure::bad_name:
      return "DOWNLOAD_NAME";
    case Failure::no_folder:
    case Failure::not_saved:
      return "DOWNLOAD_SAVE";
    case Failure::not_opened:
      return "OPEN_FOLDER";
  }
  // Reached only for a value outside the listed enumerators.
  return "DOWNLOAD_SAVE";
}

Place owner_place() { return {.folder = platform::downloads_folder(), .home = platform::home_folder()}; }

bool is_plain_name(std::string_view name) {
  // Refusing a leading "." keeps out ".", ".." and hidden names. With "/" outside the allowed set,
  // no name can leave the folder.
  if (name.empty() || name.size() > max_name || name.front() == '.') return false;
  for (const char c : name) {
    if (!name_character(c)) return false;
  }
  return true;
}

std::string shown_path(const fs::path& path, const std::optional<fs::path>& home) {
  if (home && !home->empty()) {
    // Both paths are normalized, so a trailing slash on home makes no difference. "/home/owner"
    // under home "/home/o" gives "../owner" and is shown in full, and so is home itself, which
    // gives ".".
    const fs::path below = path.lexically_normal().lexically_relative(home->lexically_normal());
    if (!below.empty() && below != "." && *below.begin() != "..") return "~/" + paths::display(below);
  }
  return paths::display(path);
}

std::expected<Saved, DownloadError> save(const Place& place, std::string_view name, std::string_view bytes) {
  if (!is_plain_name(name)) {
    return std::unexpected(failure(
        Failure::bad_name,
        "the file name must be 1 to 128 letters, digits, \"-\", \"_\" or \".\", not starting with \".\""));
  }
  auto folder = ZELM_TRY(ready_folder(place));
  auto written = platform::sys::write_new_file(folder, name, bytes);
  if (!written) {
    return std::unexpected(failure(
        Failure::not_saved,
        "cannot write " + paths::display(folder / std::string(name)) + ": " + written.error().message()));
  }
  // The returned path is used rather than folder/name, because the file may land under a numbered
  // name such as "report (3).json".
  return Saved{.path = *written, .shown = shown_path(*written, place.home)};
}

std::expected<void, DownloadError> open_folder(const fs::path& folder) {
  std::error_code ec;
  // A relative path is refused without touching the file system. With an error_code, is_directory
  // reports false instead of throwing.
  if (!folder.is_absolute() || !fs::is_directory(folder, ec)) {
    return std::unexpected(failure(Failure::not_opened, paths::display(folder) + " is not a folder"));
  }
  if (auto opened = platform::open_folder(folder); !opened) {
    return std::unexpected(failure(Failure::not_opened, opened.error()));
  }
  return {};
}

}  // namespace zelm::downloads
