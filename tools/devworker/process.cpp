/*
 * Thin wrappers over POSIX calls that report failure as text built from errno. Each caller
 * therefore builds that text, or saves errno, before close or unlink can change it. Files that
 * must never be seen half-written go through a temporary file, fsync and rename. The launch
 * counter is serialized across processes with flock. The exit functions append a stamp to a path
 * held in a function-local static before ending the process with _exit.
 */
#include "process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelm::devworker {
namespace {

std::string errno_text(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Holds the stamp path for the whole process; when empty, no stamp is written.
std::optional<std::string>& exit_stamp_path() {
  static std::optional<std::string> path;
  return path;
}

void write_exit_stamp() {
  if (const auto& path = exit_stamp_path()) {
    (void)append_line(*path, std::to_string(getpid()) + " " + std::to_string(monotonic_ns()));
  }
}

std::expected<void, std::string> write_file_atomically(const std::string& path, std::string_view bytes) {
  // The pid suffix keeps concurrent workers from sharing a temporary file. Mode 0600 makes it
  // owner-only, and the rename keeps that mode.
  std::string tmp = path + ".tmp-" + std::to_string(getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text("cannot create", tmp));
  // fsync runs before rename so the final name never refers to a file whose bytes are still
  // unwritten. errno is saved because close may overwrite it.
  bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
  int saved = errno;
  ::close(fd);
  if (!ok) {
    errno = saved;
    auto error = errno_text("cannot write", tmp);
    ::unlink(tmp.c_str());
    return std::unexpected(error);
  }
  // rename replaces any existing file in one step, so readers see either the old content or the
  // new. On every failure the temporary file is removed.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto error = errno_text("cannot rename onto", path);
    ::unlink(tmp.c_str());
    return std::unexpected(error);
  }
  return {};
}

}  // namespace

std::string list_open_fds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return "unknown";
  // The directory's own descriptor shows up in the listing and is skipped. "." and ".." fail the
  // full-string number parse.
  int own = ::dirfd(dir);
  std::vector<int> fds;
  while (dirent* entry = ::readdir(dir)) {
    int fd = 0;
    std::string_view name = entry->d_name;
    auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (ec == std::errc{} && ptr == name.data() + name.size() && fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  // readdir returns entries in no set order; sorting makes the output stable, e.g. "0,1,2".
  std::sort(fds.begin(), fds.end());
  std::string out;
  for (int fd : fds) {
    if (!out.empty()) out += ',';
    out += std::to_string(fd);
  }
  return out;
}

std::uint64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole seconds times 10^9 plus nanoseconds. CLOCK_MONOTONIC ignores wall-clock changes, so the
  // difference of two readings is elapsed time.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal interruption retries. Any other error stops with errno still set for the caller.
      // Short writes continue from where they stopped.
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::expected<void, std::string> append_line(const std::string& path, std::string_view line) {
  // O_APPEND puts each write at the current end of file even with several writers. The error text
  // is built before close can change errno.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno_text("cannot open", path));
  std::string bytes(line);
  bytes += '\n';
  bool ok = write_all(fd, bytes);
  auto error = ok ? std::string{} : errno_text("cannot write", path);
  ::close(fd);
  if (!ok) return std::unexpected(error);
  return {};
}

std::expected<std::uint64_t, std::string> next_launch_number(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno_text("cannot open", path));
  if (::flock(fd, LOCK_EX) != 0) {
    auto error = errno_text("cannot lock", path);
    ::close(fd);
    return std::unexpected(error);
  }
  // The buffer keeps one zero byte, so at most 31 bytes are read. Trailing newlines and spaces are
  // trimmed. Text that does not parse leaves value 0, so an empty or new file yields 1, and "41\n"
  // yields 42.
  char buffer[32] = {};
  ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  std::uint64_t value = 0;
  if (n > 0) {
    std::string_view text(buffer, static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    std::from_chars(text.data(), text.data() + text.size(), value);
  }
  ++value;
  std::string out = std::to_string(value) + "\n";
  // Truncate, then write at offset 0, all while still holding the lock, so no other worker can
  // read a half-written number.
  bool ok =
      ::ftruncate(fd, 0) == 0 && ::pwrite(fd, out.data(), out.size(), 0) == static_cast<ssize_t>(out.size());
  auto error = ok ? std::string{} : errno_text("cannot write", path);
  ::close(fd);  // also drops the lock
  if (!ok) return std::unexpected(error);
  return value;
}

std::expected<std::string, std::string> random_hex(std::size_t bytes) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text("cannot open", "/dev/urandom"));
  std::vector<unsigned char> raw(bytes);
  std::size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::read(fd, raw.data() + got, bytes - got);
    // End of file (read returning 0) also counts as failure, since the missing bytes will never
    // arrive.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return std::unexpected("cannot read /dev/urandom");
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // Two hex digits per byte, high nibble first: 16 bytes give 32 characters, and 0 bytes give an
  // empty string.
  for (unsigned char b : raw) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string digest_hex(std::string_view text) {
  // 64-bit FNV-1a: xor each byte into the hash, then multiply by the prime.
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(16, '0');
  // Digits fill from the end using the lowest nibble each time. The result is the hash in
  // most-significant-first hex, zero-padded to 16 digits.
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = digits[hash & 15];
    hash >>= 4;
  }
  return out;
}

std::expected<void, std::string> write_credentials(const std::string& device_key_path) {
  // The enrollment token is traded for these; it is never written anywhere.
  auto device_id = random_hex(16);
  // All three values are drawn before anything touches the disk, so a read failure leaves no files
  // behind.
  auto key = random_hex(32);
  auto refresh = random_hex(32);
  if (!device_id) return std::unexpected(device_id.error());
  if (!key) return std::unexpected(key.error());
  if (!refresh) return std::unexpected(refresh.error());

  std::filesystem::path device_key(device_key_path);
  std::error_code ec;
  if (device_key.has_parent_path()) {
    // Missing directories are created. When the path has no directory part, nothing is created and
    // refresh-token is written in the current directory.
    std::filesystem::create_directories(device_key.parent_path(), ec);
    if (ec)
      return std::unexpected("cannot create " + device_key.parent_path().string() + ": " + ec.message());
  }
  nlohmann::ordered_json doc;
  doc["deviceId"] = "dev-" + *device_id;
  doc["algorithm"] = "ed25519";
  doc["privateKey"] = *key;
  // Whole seconds times 1000, so the value always ends in 000.
  doc["createdAtMs"] = static_cast<std::uint64_t>(std::time(nullptr)) * 1000u;
  // The device key is written first; if that write fails, the refresh token is never written.
  if (auto r = write_file_atomically(device_key_path, doc.dump(2) + "\n"); !r) return r;
  auto refresh_path = (device_key.parent_path() / "refresh-token").string();
  return write_file_atomically(refresh_path, *refresh + "\n");
}

void set_exit_stamp(std::optional<std::string> path) { exit_stamp_path() = std::move(path); }

void exit_now(int code) {
  // _exit skips atexit handlers and stdio flushing, so the stamp has to be written explicitly
  // first.
  write_exit_stamp();
  ::_exit(code);
}

void exit_by_signal(int signal) {
  write_exit_stamp();
  ::signal(signal, SIG_DFL);
  ::raise(signal);
  ::_exit(128 + signal);  // only reached for a signal that does not end the process
}

}  // namespace zelm::devworker
