#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "paths/paths.hpp"

namespace zelm::paths {
namespace fs = std::filesystem;

namespace {

// The hand-over order; the wipe deletes the first two in reverse.
constexpr std::array<const char*, 3> handed_over = {device_key_file, refresh_token_file, policy_file};

std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

FsError errno_error() { return FsError::from(std::error_code(errno, std::generic_category())); }

// "Exists" means its metadata can be read (links followed).
bool entry_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Copies one regular file. The destination is created with the source's
// permission bits from the start (an owner-only credential never becomes
// readable by others, not even for a moment) and never replaces an existing
// entry.
std::expected<void, FsError> copy_regular_file(const fs::path& from, const fs::path& to) {
  Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return std::unexpected(errno_error());
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return std::unexpected(errno_error());
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        FsError{std::make_error_code(std::errc::invalid_argument), "the source is not a regular file"});
  }
  const mode_t mode = st.st_mode & 07777;
  Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode)};
  if (out.fd < 0) return std::unexpected(errno_error());
  // The umask may have narrowed the mode; match the source exactly.
  if (::fchmod(out.fd, mode) != 0) return std::unexpected(errno_error());
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error());
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.fd, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_error());
      }
      done += w;
    }
  }
  if (::fsync(out.fd) != 0) return std::unexpected(errno_error());
  const int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return std::unexpected(errno_error());
  return {};
}

}  // namespace

fs::path legacy_data_dir() {
  if (auto home = env("HOME"); !home.empty())
    return fs::path(home) / "Library" / "Application Support" / "Ravilo";
  if (auto appdata = env("APPDATA"); !appdata.empty()) return fs::path(appdata) / "Ravilo";
  if (auto profile = env("USERPROFILE"); !profile.empty())
    return fs::path(profile) / "AppData" / "Roaming" / "Ravilo";
  return fs::path("Ravilo");
}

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
    if (::unlink(file.c_str()) != 0 && errno != ENOENT && !first) {
      const FsError e = errno_error();
      first = FsError{e.code, "cannot remove " + display(file) + ": " + e.text};
    }
  }
  if (first) return std::unexpected(*first);
  return {};
}

}  // namespace zelm::paths
