#include <fcntl.h>

#include <array>
#include <cstdlib>
#include <string_view>

#include "paths/paths.hpp"
#include "platform/sys.hpp"

namespace zelm::paths {
namespace fs = std::filesystem;

namespace {

// The hand-over order; the wipe deletes the first two in reverse.
constexpr std::array<const char*, 3> handed_over = {device_key_file, refresh_token_file, policy_file};

namespace sys = platform::sys;

// "Exists" means its metadata can be read (links followed).
bool entry_exists(const fs::path& p) { return sys::exists(p); }

// Copies one regular file. The destination is created with the source's
// permission bits from the start (an owner-only credential never becomes
// readable by others, not even for a moment) and never replaces an existing
// entry.
std::expected<void, FsError> copy_regular_file(const fs::path& from, const fs::path& to) {
  auto in = sys::open(from, O_RDONLY);
  if (!in) return std::unexpected(FsError::from(in.error()));
  auto info = sys::file_info(in->get());
  if (!info) return std::unexpected(FsError::from(info.error()));
  if (!info->regular) {
    return std::unexpected(
        FsError{std::make_error_code(std::errc::invalid_argument), "the source is not a regular file"});
  }
  auto out = sys::open(to, O_WRONLY | O_CREAT | O_EXCL, info->permissions);
  if (!out) return std::unexpected(FsError::from(out.error()));
  // The umask may have narrowed the mode; match the source exactly.
  if (auto set = sys::set_permissions(out->get(), info->permissions); !set) {
    return std::unexpected(FsError::from(set.error()));
  }
  char buf[65536];
  while (true) {
    auto n = sys::read_some(in->get(), buf);
    if (!n) return std::unexpected(FsError::from(n.error()));
    if (*n == 0) break;
    if (auto written = sys::write_all(out->get(), {buf, *n}); !written) {
      return std::unexpected(FsError::from(written.error()));
    }
  }
  if (auto flushed = sys::flush(out->get()); !flushed) return std::unexpected(FsError::from(flushed.error()));
  if (auto closed = sys::close(std::move(*out)); !closed)
    return std::unexpected(FsError::from(closed.error()));
  return {};
}

}  // namespace

fs::path legacy_data_dir() { return per_user_folder("Ravilo"); }

std::expected<std::vector<std::string>, FsError> migrate_legacy_session(const fs::path& legacy,
                                                                        const fs::path& new_folder) {
  const bool existed = entry_exists(new_folder);
  std::error_code ec;
  fs::create_directories(new_folder, ec);
  if (ec) {
    if (!existed) {
      std::error_code ignored;
      fs::remove(new_folder, ignored);  // only removes an empty folder
    }
    return std::unexpected(FsError::from(ec));
  }

  std::vector<std::string> copied;
  for (const char* name : handed_over) {
    const fs::path from = legacy / name;
    const fs::path to = new_folder / name;
    if (entry_exists(to) || !entry_exists(from)) continue;  // never overwrite; nothing to copy
    auto result = copy_regular_file(from, to);
    if (result) {
      copied.emplace_back(name);
      continue;
    }
    // Roll back everything this call wrote; errors here change nothing.
    std::error_code ignored;
    if (entry_exists(to)) fs::remove(to, ignored);
    for (const auto& done : copied) fs::remove(new_folder / done, ignored);
    if (!existed) fs::remove(new_folder, ignored);
    return std::unexpected(FsError{result.error().code, "cannot copy " + display(from) + " to " +
                                                            display(to) + ": " + result.error().text});
  }
  return copied;
}

ResolvedDataDir resolve_data_dir_from(const fs::path& primary, const fs::path& legacy) {
  if (entry_exists(primary / device_key_file) || entry_exists(primary / refresh_token_file))
    return {primary, false, {}};
  auto migrated = migrate_legacy_session(legacy, primary);
  if (migrated) return {primary, false, {}};
  return {legacy, true,
          "ZELM could not copy the Ravilo wallet from " + display(legacy) + " (" + migrated.error().text +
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
      const FsError e = FsError::from(removed.error());
      first = FsError{e.code, "cannot remove " + display(file) + ": " + e.text};
    }
  }
  if (first) return std::unexpected(*first);
  return {};
}

}  // namespace zelm::paths
