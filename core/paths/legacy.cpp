#include <fcntl.h>
#include <sys/types.h>

#include <array>
#include <cstdlib>
#include <string_view>

#include "paths/paths.hpp"
#include "platform/files.hpp"
#include "platform/sys.hpp"

namespace zelm::paths {
namespace fs = std::filesystem;

namespace {

// The hand-over order; the wipe deletes the first two in reverse.
constexpr std::array<const char*, 3> handed_over = {device_key_file, refresh_token_file, policy_file};

namespace sys = platform::sys;

// "Exists" means its metadata can be read (links followed).
bool entry_exists(const fs::path& p) { return sys::exists(p); }

// A hand-over is copied into a staging folder inside the new folder, which is renamed to `ready` once
// every copy is flushed; only then are the files moved to their names. A crash before that rename
// leaves a staging folder that the next start throws away, a crash after it one that the next start
// finishes: either way no credential is ever half there.
constexpr std::string_view staging_prefix = ".handover-";
constexpr const char* ready_folder = ".handover-ready";

// Copies one regular file into a new file. Anything but a regular file (a FIFO, a device, a link) is
// refused before it is opened.
std::expected<void, FsError> copy_regular_file(const fs::path& from, const fs::path& to) {
  auto in = sys::open_file(from, O_RDONLY);
  if (!in && in.error() == sys::FileError::not_regular_file) {
    return std::unexpected(FsError{in.error(), "the source is not a regular file"});
  }
  if (!in) return std::unexpected(error::system_error(in.error()));
  // Credentials are the owner's alone, whatever mode the legacy files had.
  auto out = sys::open_private_file(to, O_WRONLY | O_EXCL);
  if (!out) return std::unexpected(error::system_error(out.error()));
  char buf[65536];
  while (true) {
    auto n = sys::read_some(in->get(), buf);
    if (!n) return std::unexpected(error::system_error(n.error()));
    if (*n == 0) break;
    if (auto written = sys::write_all(out->get(), {buf, *n}); !written) {
      return std::unexpected(error::system_error(written.error()));
    }
  }
  if (auto flushed = sys::flush(out->get()); !flushed)
    return std::unexpected(error::system_error(flushed.error()));
  if (auto closed = sys::close(std::move(*out)); !closed)
    return std::unexpected(error::system_error(closed.error()));
  return {};
}

// Moves the files of a ready hand-over to their names, where the folder still lacks them, and removes
// the staging folder.
void move_ready_files(const fs::path& folder) {
  const fs::path ready = folder / ready_folder;
  for (const char* name : handed_over) {
    if (!entry_exists(folder / name) && entry_exists(ready / name))
      (void)sys::rename(ready / name, folder / name);
  }
  (void)sys::flush_folder(folder);
  std::error_code ignored;
  fs::remove_all(ready, ignored);
}

// Finishes what a crash interrupted: a ready hand-over is completed, an unfinished one thrown away.
void finish_interrupted_handover(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(folder / ready_folder, ec))) move_ready_files(folder);
  std::vector<fs::path> unfinished;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().native().starts_with(staging_prefix)) unfinished.push_back(it->path());
  }
  for (const auto& staging : unfinished) fs::remove_all(staging, ec);
}

}  // namespace

fs::path legacy_data_dir() { return per_user_folder("Ravilo"); }

std::expected<std::vector<std::string>, FsError> migrate_legacy_session(const fs::path& legacy,
                                                                        const fs::path& new_folder) {
  const bool existed = entry_exists(new_folder);
  auto made = sys::make_private_folders(new_folder);
  // Removes the folder again if this call created it and left nothing in it.
  const auto undo_folder = [&] {
    std::error_code ignored;
    if (!existed) fs::remove(new_folder, ignored);  // only removes an empty folder
  };
  if (!made) {
    undo_folder();
    return std::unexpected(error::system_error(made.error()));
  }

  std::vector<std::string> wanted;
  for (const char* name : handed_over) {
    // Never overwrite; nothing to copy.
    if (!entry_exists(new_folder / name) && entry_exists(legacy / name)) wanted.emplace_back(name);
  }
  if (wanted.empty()) return wanted;

  auto staging_name = sys::random_name(staging_prefix);
  if (!staging_name) {
    undo_folder();
    return std::unexpected(error::system_error(staging_name.error()));
  }
  const fs::path staging = new_folder / *staging_name;
  // Throws the staging folder away; errors here change nothing.
  const auto roll_back = [&] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    undo_folder();
  };
  std::error_code ec;
  if (!fs::create_directory(staging, ec)) {
    roll_back();
    return std::unexpected(error::system_error(ec ? ec : std::make_error_code(std::errc::file_exists)));
  }
  fs::permissions(staging, fs::perms::owner_all, ec);  // exact, whatever the umask
  if (ec) {
    roll_back();
    return std::unexpected(error::system_error(ec));
  }
  for (const auto& name : wanted) {
    const fs::path from = legacy / name;
    const fs::path to = new_folder / name;
    if (auto result = copy_regular_file(from, staging / name); !result) {
      roll_back();
      return std::unexpected(FsError{result.error().kind, "cannot copy " + display(from) + " to " +
                                                              display(to) + ": " + result.error().message});
    }
  }
  // The commit point: once the staging folder is `ready` (and that rename is on disk), the hand-over
  // counts as done even if a crash stops the moves below.
  if (auto flushed = sys::flush_folder(staging); !flushed) {
    roll_back();
    return std::unexpected(error::system_error(flushed.error()));
  }
  if (auto renamed = sys::rename(staging, new_folder / ready_folder); !renamed) {
    roll_back();
    return std::unexpected(error::system_error(renamed.error()));
  }
  (void)sys::flush_folder(new_folder);
  move_ready_files(new_folder);
  return wanted;
}

ResolvedDataDir resolve_data_dir_from(const fs::path& primary, const fs::path& legacy) {
  finish_interrupted_handover(primary);
  if (entry_exists(primary / device_key_file) || entry_exists(primary / refresh_token_file))
    return {primary, false, {}};
  auto migrated = migrate_legacy_session(legacy, primary);
  if (migrated) return {primary, false, {}};
  return {legacy, true,
          "ZELM could not copy the Ravilo wallet from " + display(legacy) + " (" + migrated.error().message +
              "). The existing wallet in the Ravilo folder is still in use, so do not uninstall Ravilo "
              "Worker until "
              "the copy succeeds. Close Ravilo Worker and restart ZELM to retry."};
}

ResolvedDataDir resolve_data_dir() { return resolve_data_dir_from(data_dir(), legacy_data_dir()); }

std::expected<void, FsError> wipe_credentials(const fs::path& folder) {
  std::optional<FsError> first;
  for (const char* name : {refresh_token_file, device_key_file}) {
    const fs::path file = folder / name;
    auto removed = sys::remove_file(file);
    if (!removed && removed.error() != std::errc::no_such_file_or_directory && !first) {
      first = error::system_error(removed.error(), "cannot remove " + display(file));
    }
  }
  if (first) return std::unexpected(*first);
  return {};
}

}  // namespace zelm::paths
