#pragma once

// The system-call layer: owned descriptors, close-on-exec opening and pipes, whole reads and writes.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace zelm::platform::sys {

template <class T>
using Result = std::expected<T, std::error_code>;

// An owned file descriptor, closed when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens with the given open(2) flags plus close-on-exec; `mode` applies when the file is created.
[[nodiscard]] Result<UniqueFd> open(const std::filesystem::path& path, int flags, mode_t mode = 0);
// Closes now, reporting the error a deferred write may surface at this point.
[[nodiscard]] Result<void> close(UniqueFd fd);
// A second descriptor of the same open file or socket, close-on-exec.
[[nodiscard]] Result<UniqueFd> duplicate(int fd);

// A pipe whose two ends are close-on-exec and numbered 3 or above, so that placing a child's ends on
// its standard streams can never overwrite one another.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
[[nodiscard]] Result<Pipe> pipe();
// Asks for a larger pipe buffer; best effort (a platform or a limit may refuse it).
void grow_pipe(int fd, int bytes);

// One read of at most `buffer.size()` bytes; 0 at end of stream.
[[nodiscard]] Result<std::size_t> read_some(int fd, std::span<char> buffer);
// Reads until the buffer is full or the stream ends; the count read.
[[nodiscard]] Result<std::size_t> read_all(int fd, std::span<char> buffer);
// The same from `offset` on, without moving the file position.
[[nodiscard]] Result<std::size_t> pread_all(int fd, std::span<char> buffer, std::uint64_t offset);
// Writes every byte of `first` then `second`, as one write where the system allows.
[[nodiscard]] Result<void> write_all(int fd, std::string_view first, std::string_view second = {});

// What fstat(2) tells about an open file.
struct FileInfo {
  bool regular = false;
  std::uint64_t size = 0;
  mode_t permissions = 0;  // the mode's low twelve bits
};
[[nodiscard]] Result<FileInfo> file_info(int fd);
[[nodiscard]] Result<void> set_permissions(int fd, mode_t permissions);
// Flushes a file's data to disk.
[[nodiscard]] Result<void> flush(int fd);
// Makes renames inside the folder durable; a file system that cannot flush a folder is not an error.
[[nodiscard]] Result<void> flush_folder(const std::filesystem::path& folder);
// Whether the path's metadata can be read (links followed).
[[nodiscard]] bool exists(const std::filesystem::path& path);
// What lstat(2) tells about an entry itself: a link is described, not followed.
struct EntryInfo {
  enum class Kind : std::uint8_t { regular, folder, link, other };
  Kind kind = Kind::other;
  std::uint64_t size = 0;  // the apparent size in bytes
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t links = 0;
};
[[nodiscard]] Result<EntryInfo> entry_info(const std::filesystem::path& path);
[[nodiscard]] Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to);
// Deletes a file (not a folder).
[[nodiscard]] Result<void> remove_file(const std::filesystem::path& path);

// Fills `bytes` from a random source (a device such as /dev/urandom); the count read, fewer only when
// the source ended.
[[nodiscard]] Result<std::size_t> random_bytes(const std::filesystem::path& source,
                                               std::span<unsigned char> bytes);

// `count` bytes from the system's random source, as 2 * `count` lower-case hexadecimal digits.
[[nodiscard]] Result<std::string> random_hex(std::size_t count);

// The system's memory page size and its clock ticks per second, the units /proc counts in.
[[nodiscard]] std::uint64_t page_size();
[[nodiscard]] std::uint64_t clock_ticks_per_second();

// The path of the running executable.
[[nodiscard]] Result<std::filesystem::path> own_executable_path();

// Raises this process's limit of open descriptors to `wanted` where the system allows (never lowers
// it); the limit now in force.
[[nodiscard]] Result<std::uint64_t> raise_open_file_limit(std::uint64_t wanted);

// Names the calling thread, cut to what the platform keeps.
void set_thread_name(std::string_view name);

}  // namespace zelm::platform::sys
