#include "paths/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace zelm::paths {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t max_tail_bytes = 1048576;

std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

FsError errno_error() { return FsError::from(std::error_code(errno, std::generic_category())); }

// Closes the descriptor whatever path leaves the scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads a whole stream that has no usable size (a pipe, a /proc file),
// keeping only the last `limit` bytes.
std::expected<std::string, FsError> read_stream_tail(int fd, std::size_t limit) {
  std::string kept;
  std::vector<char> buf(65536);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error());
    }
    if (n == 0) break;
    kept.append(buf.data(), static_cast<std::size_t>(n));
    if (kept.size() > 2 * limit) kept.erase(0, kept.size() - limit);
  }
  if (kept.size() > limit) kept.erase(0, kept.size() - limit);
  return kept;
}

// The last `limit` bytes of a file: a regular file is read from its size
// minus the limit, so a huge log costs the same as a small one.
std::expected<std::string, FsError> read_tail_bytes(const fs::path& file, std::size_t limit) {
  Fd f{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(errno_error());
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(errno_error());
  if (!S_ISREG(st.st_mode) || st.st_size <= 0) return read_stream_tail(f.fd, limit);

  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t start = size > limit ? size - limit : 0;
  std::string out(static_cast<std::size_t>(size - start), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(f.fd, out.data() + got, out.size() - got, static_cast<off_t>(start + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error());
    }
    if (n == 0) break;  // the file shrank while we read
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

fs::path data_dir() {
  if (auto home = env("HOME"); !home.empty())
    return fs::path(home) / "Library" / "Application Support" / "ZELM";
  if (auto appdata = env("APPDATA"); !appdata.empty()) return fs::path(appdata) / "ZELM";
  if (auto profile = env("USERPROFILE"); !profile.empty())
    return fs::path(profile) / "AppData" / "Roaming" / "ZELM";
  return fs::path("ZELM");
}

std::expected<void, FsError> ensure_layout(const fs::path& folder) {
  for (const fs::path& p : {folder, folder / model_cache_dir, folder / logs_dir}) {
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) return std::unexpected(FsError::from(ec));
  }
  return {};
}

fs::path log_path(const fs::path& folder, std::uint32_t attempt) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  return folder / logs_dir / ("sidecar-" + std::to_string(ms) + "-" + std::to_string(attempt) + ".log");
}

std::expected<std::string, FsError> read_log_tail(const fs::path& folder, const fs::path& file,
                                                  std::uint64_t limit) {
  std::error_code ec;
  const fs::path logs = fs::canonical(folder / logs_dir, ec);
  if (ec) return std::unexpected(FsError::from(ec));
  const fs::path target = fs::canonical(file, ec);
  if (ec) return std::unexpected(FsError::from(ec));
  // Only files directly inside logs: not the folder itself, not sub-folders,
  // not links that lead elsewhere (canonical paths have every link resolved).
  if (!target.has_parent_path() || target == target.root_path() || target.parent_path() != logs) {
    return std::unexpected(FsError{std::make_error_code(std::errc::permission_denied),
                                   "log file must be inside the app logs folder"});
  }
  const std::uint64_t clamped = std::clamp<std::uint64_t>(limit, 1, max_tail_bytes);
  auto bytes = read_tail_bytes(target, static_cast<std::size_t>(clamped));
  if (!bytes) return std::unexpected(bytes.error());
  return json::to_utf8_lossy(*bytes);
}

std::string display(const fs::path& path) { return json::to_utf8_lossy(path.native()); }

}  // namespace zelm::paths
