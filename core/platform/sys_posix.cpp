// The system calls every POSIX platform shares; each retries on EINTR and finishes short transfers here,
// so no caller reads errno.

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstring>
#include <limits>

#include "error/try.hpp"
#include "platform/files.hpp"
#include "platform/local_socket.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "platform/socket.hpp"
#include "platform/sys.hpp"
#include "platform/sys_platform.hpp"
#include "platform/wait.hpp"

namespace zelm::platform::sys {
namespace {

// Wraps the system calls that every POSIX platform shares, returning std::error_code results with
// descriptors held in UniqueFd and opened close-on-exec. Platform differences come through the
// detail hooks: raw_pipe, close_above_stdio, send_flags, prepare_socket, local_socket_path and
// spawn_ending_with_us. File opening checks the entry type before and after the open, so the file
// used is the regular one that was examined. Processes are started with posix_spawn and observed
// with waitid. Signals are turned into bytes on a shared non-blocking pipe, and Latch objects are
// polled alongside input descriptors to stop waits.
std::error_code last_error() { return {errno, std::system_category()}; }
std::error_code error_of(int number) { return {number, std::system_category()}; }

// A time-out of SO_RCVTIMEO/SO_SNDTIMEO shows up as EAGAIN; report it as the time-out it is.
std::error_code timeout_aware(int number) {
  return error_of(number == EAGAIN || number == EWOULDBLOCK ? ETIMEDOUT : number);
}

// Descriptors 0 to 2 are moved to the lowest free number above stderr, so spawn's dup2 onto the
// standard streams cannot overwrite them; the original closes when the by-value parameter is
// destroyed at return.
Result<UniqueFd> above_stdio(UniqueFd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return std::unexpected(last_error());
  return UniqueFd(moved);
}

// Owns one posix_spawn file-actions object and one attribute object, destroying only those whose
// init succeeded; ok() must be checked before use.
class SpawnSetup {
 public:
  SpawnSetup() {
    actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
  }
  ~SpawnSetup() {
    if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  [[nodiscard]] bool ok() const { return actions_ok_ && attr_ok_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  bool actions_ok_ = false;
  bool attr_ok_ = false;
};

// The pointers refer to texts' own buffers, so texts must outlive the result and must not grow; a
// null pointer ends the list as exec expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

void UniqueFd::reset(int fd) {
  // close() is not retried on EINTR: on Linux the descriptor is gone either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// O_CLOEXEC is always added, so no descriptor opened here leaks into a spawned child; EINTR
// retries.
Result<UniqueFd> open(const std::filesystem::path& path, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

// release() hands the number to ::close, so the UniqueFd destructor does not close it a second
// time; the error is reported but the descriptor is gone.
Result<void> close(UniqueFd fd) {
  if (::close(fd.release()) != 0) return std::unexpected(last_error());
  return {};
}

Result<UniqueFd> duplicate(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(last_error());
  return UniqueFd(copy);
}

// Both ends come close-on-exec from the platform hook and are then moved above the standard
// streams.
Result<Pipe> pipe() {
  auto raw = ZELM_TRY(detail::raw_pipe());
  auto read = ZELM_TRY(above_stdio(std::move(raw.read)));
  auto write = ZELM_TRY(above_stdio(std::move(raw.write)));
  return Pipe{std::move(read), std::move(write)};
}

Result<std::size_t> read_some(int fd, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

// Returns less than the buffer size only at end of input; read errors stop the loop and are
// returned.
Result<std::size_t> read_all(int fd, std::span<char> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    auto n = ZELM_TRY(read_some(fd, buffer.subspan(got)));
    if (n == 0) break;
    got += n;
  }
  return got;
}

// Each retry reads at offset plus what is already read, so a short read continues where it left
// off without moving the file position.
Result<std::size_t> pread_all(int fd, std::span<char> buffer, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    const ssize_t n = ::pread(fd, buffer.data() + got, buffer.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;  // the file shrank while we read
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Sends both views in one writev per pass; when first has 3 bytes, second 5 and 4 are written,
// from_first is 3 and one byte leaves second.
Result<void> write_all(int fd, std::string_view first, std::string_view second) {
  while (!first.empty() || !second.empty()) {
    iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                      {const_cast<char*>(second.data()), second.size()}};
    const ssize_t n = ::writev(fd, parts, 2);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // A write of 0 bytes would loop forever, so it is reported as EIO.
    if (n == 0) return std::unexpected(error_of(EIO));
    const auto done = static_cast<std::size_t>(n);
    const std::size_t from_first = std::min(done, first.size());
    first.remove_prefix(from_first);
    second.remove_prefix(done - from_first);
  }
  return {};
}

Result<FileInfo> file_info(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  // A negative size is reported as 0, and permissions keep the low twelve bits, including setuid,
  // setgid and sticky.
  return FileInfo{.regular = S_ISREG(st.st_mode),
                  .size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0,
                  .permissions = static_cast<mode_t>(st.st_mode & 07777)};
}

Result<void> set_permissions(int fd, mode_t permissions) {
  if (::fchmod(fd, permissions) != 0) return std::unexpected(last_error());
  return {};
}

Result<void> flush(int fd) {
  if (::fsync(fd) != 0) return std::unexpected(last_error());
  return {};
}

Result<void> flush_folder(const std::filesystem::path& folder) {
  auto f = ZELM_TRY(open(folder, O_RDONLY | O_DIRECTORY));
  // A file system that cannot flush a folder says so with EINVAL; there is nothing more to do on it.
  if (::fsync(f.get()) != 0 && errno != EINVAL) return std::unexpected(last_error());
  return {};
}

// stat follows links, so a dangling link counts as missing; any error reads as false.
bool exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// lstat describes a link itself rather than its target; an entry that is neither regular, folder
// nor link keeps EntryInfo's default kind.
Result<EntryInfo> entry_info(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  EntryInfo info{.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0,
                 .device = static_cast<std::uint64_t>(st.st_dev),
                 .inode = static_cast<std::uint64_t>(st.st_ino),
                 .links = static_cast<std::uint64_t>(st.st_nlink)};
  if (S_ISREG(st.st_mode)) info.kind = EntryInfo::Kind::regular;
  if (S_ISDIR(st.st_mode)) info.kind = EntryInfo::Kind::folder;
  if (S_ISLNK(st.st_mode)) info.kind = EntryInfo::Kind::link;
  return info;
}

std::uint64_t page_size() {
  const long size = ::sysconf(_SC_PAGESIZE);
  // 4096 is the fallback when sysconf gives no page size.
  return size > 0 ? static_cast<std::uint64_t>(size) : 4096;
}

std::uint64_t clock_ticks_per_second() {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // 100 is the fallback when sysconf gives no tick rate.
  return ticks > 0 ? static_cast<std::uint64_t>(ticks) : 100;
}

Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

Result<void> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

Result<void> link(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

// Raises the soft limit toward wanted without passing the hard limit: soft 256, hard 10240 and
// wanted 4096 gives 4096, while wanted 20000 gives 10240. A refused raise keeps the old limit;
// unlimited is reported as the largest uint64.
Result<std::uint64_t> raise_open_file_limit(std::uint64_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(last_error());
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(limit.rlim_max, wanted);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max()
                                         : static_cast<std::uint64_t>(limit.rlim_cur);
}

// Returns fewer bytes than asked only when the source ends first.
Result<std::size_t> random_bytes(const std::filesystem::path& source, std::span<unsigned char> bytes) {
  auto fd = ZELM_TRY(open(source, O_RDONLY));
  return read_all(fd.get(), std::span<char>(reinterpret_cast<char*>(bytes.data()), bytes.size()));
}

// Regular files.

namespace {

// Gives FileError values their own error category, so they never compare equal to errno codes of
// the same number.
class FileErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "zelm.file"; }
  std::string message(int value) const override {
    switch (static_cast<FileError>(value)) {
      case FileError::not_regular_file:
        return "not a regular file";
    }
    return "unknown file error";
  }
};

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::error_code make_error_code(FileError error) {
  // One static category object per process, since error codes compare categories by identity.
  static const FileErrorCategory category;
  return {static_cast<int>(error), category};
}

Result<UniqueFd> open_file(const std::filesystem::path& path, int flags, mode_t mode) {
  // The type is looked at before opening: opening a FIFO waits for a writer, and opening a device may
  // already act on it.
  struct stat before {};
  const bool existed = ::lstat(path.c_str(), &before) == 0;
  // A missing entry is acceptable only when the open may create it; every other lstat failure is
  // returned.
  if (!existed && (errno != ENOENT || !(flags & O_CREAT))) return std::unexpected(last_error());
  if (existed && !S_ISREG(before.st_mode))
    return std::unexpected(make_error_code(FileError::not_regular_file));

  // No-follow and non-blocking close the gap between that look and the open: an entry swapped for a
  // link is refused, one swapped for a FIFO does not hang.
  auto opened = open(path, flags | O_NOFOLLOW | O_NONBLOCK, mode);
  if (!opened) {
    struct stat now {};
    // With O_NOFOLLOW a final link fails as ELOOP; when lstat confirms a link, it is reported as
    // not a regular file instead of a link-depth error.
    if (opened.error() == std::errc::too_many_symbolic_link_levels && ::lstat(path.c_str(), &now) == 0 &&
        S_ISLNK(now.st_mode)) {
      return std::unexpected(make_error_code(FileError::not_regular_file));
    }
    return std::unexpected(opened.error());
  }
  struct stat after {};
  if (::fstat(opened->get(), &after) != 0) return std::unexpected(last_error());
  // Device and inode must match the entry seen before, so a regular file swapped in between is
  // refused too; a newly created file has nothing to compare.
  if (!S_ISREG(after.st_mode) || (existed && !same_file(before, after))) {
    return std::unexpected(make_error_code(FileError::not_regular_file));
  }
  const int status = ::fcntl(opened->get(), F_GETFL);
  // The blocking mode is restored so later reads and writes on the file behave normally.
  if (status < 0 || ::fcntl(opened->get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return std::unexpected(last_error());
  }
  return opened;
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto f = ZELM_TRY(open_file(path, O_RDONLY));
  std::string out;
  char buf[16384];
  for (;;) {
    // One byte past the cap tells a file at the cap from a longer one.
    const std::size_t room = max_bytes + 1 - out.size();
    auto n = ZELM_TRY(read_some(f.get(), {buf, std::min(sizeof buf, room)}));
    if (n == 0) return out;
    out.append(buf, n);
    if (out.size() > max_bytes) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  }
}

namespace {

// One folder, 0700 whatever the umask; 0 or the error number (EEXIST when something is there).
int make_private_folder(const std::filesystem::path& folder) {
  while (::mkdir(folder.c_str(), private_folder_mode) != 0) {
    if (errno != EINTR) return errno;
  }
  // The umask may have narrowed the mode; make it exact.
  return ::chmod(folder.c_str(), private_folder_mode) == 0 ? 0 : errno;
}

}  // namespace

// On ENOENT the parent is made first, recursing up until an existing folder, an empty parent or
// the root is reached, and then the folder is made again.
Result<void> make_private_folders(const std::filesystem::path& folder) {
  int error = make_private_folder(folder);
  if (const std::filesystem::path parent = folder.parent_path();
      error == ENOENT && !parent.empty() && parent != folder) {
    if (auto made = make_private_folders(parent); !made) return made;
    error = make_private_folder(folder);
  }
  // An existing entry is accepted when it is a folder; stat follows links, so a link to a folder
  // passes, and its mode is left unchanged.
  if (error == EEXIST) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return std::unexpected(last_error());
    if (!S_ISDIR(st.st_mode)) return std::unexpected(error_of(ENOTDIR));
    return {};
  }
  if (error != 0) return std::unexpected(error_of(error));
  return {};
}

Result<UniqueFd> open_private_file(const std::filesystem::path& path, int flags) {
  // Creates the file if needed, through open_file's regular-file checks, then forces the mode to
  // private_file_mode exactly.
  auto fd = open_file(path, flags | O_CREAT, private_file_mode);
  if (!fd) return fd;
  auto info = ZELM_TRY(file_info(fd->get()));
  // The umask may have narrowed the mode, an earlier version may have made it wider: make it exact.
  if (info.permissions != private_file_mode) {
    ZELM_TRY(set_permissions(fd->get(), private_file_mode));
  }
  return fd;
}

// Returns false for links, entries owned by another user and entries without group or other bits;
// otherwise clears those bits, so 0644 becomes 0600 and 04755 becomes 04700, and returns true.
Result<bool> restrict_to_owner(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  if (S_ISLNK(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return false;
  // Not a link (looked at just now, in a folder of ours): chmod cannot be led elsewhere.
  if (::chmod(path.c_str(), st.st_mode & 07700) != 0) return std::unexpected(last_error());
  return true;
}

// Each random byte becomes two lowercase digits, high nibble first, so 0x3c gives "3c"; a short
// read from the source is reported as EIO.
Result<std::string> random_hex(std::size_t count) {
  std::string bytes(count, '\0');
  auto got = ZELM_TRY(random_bytes("/dev/urandom", {reinterpret_cast<unsigned char*>(bytes.data()), count}));
  if (got < count) return std::unexpected(error_of(EIO));
  constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * count);
  for (const char byte : bytes) {
    const auto value = static_cast<unsigned char>(byte);
    hex.push_back(digits[value >> 4]);
    hex.push_back(digits[value & 0x0f]);
  }
  return hex;
}

Result<std::string> random_name(std::string_view prefix) {
  // 16 random bytes give 32 hex characters after the prefix.
  auto hex = ZELM_TRY(random_hex(16));
  return std::string(prefix) + hex;
}

// Processes.

Result<pid_t> spawn(const SpawnOptions& options) {
  // argv starts with the program path, followed by the given arguments; the environment is copied
  // because pointers needs writable strings.
  std::vector<std::string> argv_text;
  argv_text.reserve(options.args.size() + 1);
  argv_text.push_back(options.program.string());
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_text = options.env;
  auto argv = pointers(argv_text);
  auto envp = pointers(env_text);
  if (options.end_with_us) {
    // The hook returns nothing when the platform cannot tie the child to us, and the normal spawn
    // below then runs instead.
    if (auto tied = detail::spawn_ending_with_us(options, argv.data(), envp.data())) return *tied;
  }

  SpawnSetup setup;
  // A failed init of either spawn object is reported as ENOMEM.
  if (!setup.ok()) return std::unexpected(error_of(ENOMEM));
  auto* actions = setup.actions();
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // Each standard stream of the child is dup2'd from the given descriptor; the first failing step
  // stops the chain and its error number is returned.
  int rc = ::posix_spawn_file_actions_adddup2(actions, options.stdin_fd, STDIN_FILENO);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions, options.stdout_fd, STDOUT_FILENO);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions, options.stderr_fd, STDERR_FILENO);
  // Our descriptors are all close-on-exec; this also keeps out any that a library opened without it.
  if (rc == 0) rc = detail::close_above_stdio(actions, setup.attr(), flags);
  if (rc == 0 && options.working_dir)
    rc = ::posix_spawn_file_actions_addchdir_np(actions, options.working_dir->c_str());
  if (rc != 0) return std::unexpected(error_of(rc));

  // The child starts with every signal at its default and none blocked, whatever this process ignores
  // (SIGPIPE) or blocks.
  sigset_t all;
  sigset_t none;
  ::sigfillset(&all);
  ::sigemptyset(&none);
  rc = ::posix_spawnattr_setsigdefault(setup.attr(), &all);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(setup.attr(), &none);
  if (rc == 0) rc = ::posix_spawnattr_setflags(setup.attr(), flags);
  if (rc != 0) return std::unexpected(error_of(rc));

  pid_t pid = -1;
  // The program path is used as given, without any PATH search, and envp replaces the environment
  // completely.
  rc = ::posix_spawn(&pid, options.program.c_str(), actions, setup.attr(), argv.data(), envp.data());
  if (rc != 0) return std::unexpected(error_of(rc));
  return pid;
}

// WNOWAIT leaves the child as a zombie, so its id cannot be reused until reap or wait_and_reap
// collects it.
ExitWait wait_for_exit(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    info = {};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno != EINTR) return {};  // nothing to wait for: someone else reaped it
  }
  // si_status holds the exit code for a normal exit and the signal number for a kill or a core
  // dump; any other code gives an empty result.
  if (info.si_code == CLD_EXITED) return {.exited = true, .status = info.si_status};
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return {.signal = info.si_status};
  return {};
}

std::string exit_description(const ExitWait& exit) {
  if (exit.exited) return "exited (code " + std::to_string(exit.status) + ")";
  if (exit.signal > 0) return "stopped by signal " + std::to_string(exit.signal);
  return "exited (code unknown)";
}

// Collects the child only if it has already exited; EINTR retries, while other errors and a
// still-running child leave it alone.
void reap(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0 && errno == EINTR) {
  }
}

// Blocks until the child exits and collects it, retrying on EINTR.
void wait_and_reap(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
  }
}

// Ids of 0 or below are skipped, since kill treats them as process groups.
void send_signal(pid_t pid, int signal) {
  if (pid > 0) ::kill(pid, signal);
}

// EPERM means the process exists but belongs to another user, so it still counts.
bool process_exists(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// Sockets.

std::expected<std::optional<SocketAddress>, std::string> resolve_numeric(const std::string& host,
                                                                         const std::string& port) {
  // Numeric host and port only, so no name lookup or network traffic happens; just the first
  // address found is kept.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    // EAI_SYSTEM carries its cause in errno, other codes have their own text from gai_strerror.
    return std::unexpected(rc == EAI_SYSTEM ? last_error().message() : std::string(::gai_strerror(rc)));
  }
  if (found == nullptr) return std::nullopt;
  SocketAddress address;
  std::memcpy(&address.storage, found->ai_addr, found->ai_addrlen);
  address.length = found->ai_addrlen;
  address.family = found->ai_family;
  ::freeaddrinfo(found);
  return address;
}

// Every socket is close-on-exec and goes through the platform's prepare_socket before use.
Result<UniqueFd> stream_socket(int family) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_error());
  detail::prepare_socket(fd);
  return UniqueFd(fd);
}

Result<UniqueFd> listen(const SocketAddress& address, int backlog) {
  auto fd = stream_socket(address.family);
  if (!fd) return fd;
  const int one = 1;
  // SO_REUSEADDR lets the address be bound again while older connections on it linger; any failure
  // in the three steps reports errno of that step.
  if (::setsockopt(fd->get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd->get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0 ||
      ::listen(fd->get(), backlog) != 0)
    return std::unexpected(last_error());
  const int flags = ::fcntl(fd->get(), F_GETFL);
  // Non-blocking, so an accept with no pending connection returns an error instead of hanging.
  if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(last_error());
  return fd;
}

// Reads the bound address back and returns its port in host order; only IPv4 and IPv6 sockets are
// supported.
Result<std::uint16_t> local_port(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return std::unexpected(last_error());
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return std::unexpected(error_of(EAFNOSUPPORT));
}

Result<void> set_timeout(int fd, Direction direction, Timeout timeout) {
  // Zero is refused because a zero socket time-out means waiting forever.
  if (timeout <= Timeout::zero()) return std::unexpected(error_of(EINVAL));
  // Rounded up to whole microseconds, so 2.5 s gives tv_sec 2 and tv_usec 500000.
  const auto us = std::chrono::ceil<std::chrono::microseconds>(timeout).count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  const int option = direction == Direction::send ? SO_SNDTIMEO : SO_RCVTIMEO;
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return std::unexpected(last_error());
  return {};
}

// A blocking connect honours the send time-out (and reports its expiry as EINPROGRESS), which spares the
// usual non-blocking dance on the fast path; an interrupted connect goes on in the background and is
// awaited with poll for the time left.
Result<void> connect(int fd, const SocketAddress& address, Timeout timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  // The send time-out stays set on the socket after connect returns, for later sends as well.
  if (auto set = set_timeout(fd, Direction::send, timeout); !set) return set;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) return {};
  if (errno == EINPROGRESS) return std::unexpected(error_of(ETIMEDOUT));
  if (errno != EINTR) return std::unexpected(last_error());
  while (true) {
    // Rounding up means a remainder under 1 ms still gets one 1 ms poll rather than an immediate
    // time-out.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::unexpected(error_of(ETIMEDOUT));
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(last_error());
    if (r == 0) return std::unexpected(error_of(ETIMEDOUT));
    break;
  }
  // Writability only says the attempt finished; SO_ERROR tells whether it succeeded.
  int err = 0;
  socklen_t err_len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return std::unexpected(last_error());
  if (err != 0) return std::unexpected(error_of(err));
  return {};
}

void set_no_delay(int fd) {
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void shut_down(int fd) { (void)::shutdown(fd, SHUT_RDWR); }

// Loops until every byte is sent; the platform's send_flags keep a closed peer from raising
// SIGPIPE, and an expired send time-out comes back as ETIMEDOUT.
Result<void> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), detail::send_flags());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(timeout_aware(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A result of 0 means the peer closed its side; an expired receive time-out comes back as
// ETIMEDOUT.
Result<std::size_t> receive_some(int fd, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(timeout_aware(errno));
  }
}

}  // namespace zelm::platform::sys

// Waiting for input or a stop.

namespace zelm::platform::sys {

void Latch::set() const {
  // Eight bytes: what an event counter takes, and what a pipe takes as well.
  const std::uint64_t one = 1;
  // Without a separate write end, the single descriptor is written, as an event counter uses one
  // descriptor for both roles; a failed write is ignored.
  const int fd = write_.valid() ? write_.get() : read_.get();
  (void)!::write(fd, &one, sizeof one);
}

// Only peeks with a zero-wait poll and consumes nothing, so once set the latch stays set.
bool Latch::is_set() const {
  pollfd p{read_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

Result<Ready> wait_for_input(int fd, const Latch& stop) {
  // The stop latch comes first, so it wins when both are ready; a negative fd waits on the latch
  // alone.
  pollfd fds[2] = {{stop.fd(), POLLIN, 0}, {fd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, fd >= 0 ? 2 : 1, -1) >= 0) {
      if (fds[0].revents != 0) return Ready::stopped;
      if (fds[1].revents != 0) return Ready::input;
      // Events on neither entry make the loop poll again.
      continue;
    }
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

// Signals.

namespace {

// Shared with the signal handler, which can only touch atomics and async-signal-safe calls.
std::atomic<int> signal_pipe_read{-1};
std::atomic<int> signal_pipe_write{-1};

// Writes the signal number as one byte and restores errno, so the interrupted code is not
// disturbed; a full non-blocking pipe drops the byte.
extern "C" void write_signal_number(int signal) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal);
  (void)!::write(signal_pipe_write.load(std::memory_order_relaxed), &byte, 1);
  errno = saved;
}

}  // namespace

Result<int> route_signals_to_pipe(std::initializer_list<int> signals) {
  // The pipe is made once per process; later calls only install handlers for more signals and
  // return the same read end.
  if (signal_pipe_read.load() < 0) {
    auto made = ZELM_TRY(pipe());
    for (const int end : {made.read.get(), made.write.get()}) {
      const int flags = ::fcntl(end, F_GETFL);
      // Non-blocking ends keep the handler from ever blocking on a full pipe.
      if (flags < 0 || ::fcntl(end, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(last_error());
    }
    signal_pipe_read = made.read.release();
    signal_pipe_write = made.write.release();
  }
  struct sigaction action {};
  action.sa_handler = &write_signal_number;
  // SA_RESTART resumes interrupted calls where possible, and the full sa_mask blocks other signals
  // while the handler runs.
  action.sa_flags = SA_RESTART;
  sigfillset(&action.sa_mask);
  for (const int signal : signals)
    if (::sigaction(signal, &action, nullptr) != 0) return std::unexpected(last_error());
  return signal_pipe_read.load();
}

// Writes to a closed pipe or socket then fail with EPIPE instead of ending the process.
void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

// Files and sockets inside a folder.

Result<UniqueFd> open_folder(const std::filesystem::path& path) { return open(path, O_RDONLY | O_DIRECTORY); }

// name is taken relative to the folder descriptor, and close-on-exec is always added; EINTR
// retries.
Result<UniqueFd> open_at(int folder, std::string_view name, int flags, mode_t mode) {
  const std::string entry(name);
  for (;;) {
    const int fd = ::openat(folder, entry.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

Result<void> remove_at(int folder, std::string_view name) {
  if (::unlinkat(folder, std::string(name).c_str(), 0) != 0) return std::unexpected(last_error());
  return {};
}

// Takes an exclusive lock without waiting; false means another open file holds it, and other
// errors are returned.
Result<bool> try_lock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

namespace {

// The path must leave room for its terminating zero, so only a path shorter than sun_path fits.
Result<sockaddr_un> local_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path)
    return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

}  // namespace

// bind creates the socket file inside the folder, where fchmodat makes it owner-only by name; if
// that or listen fails, the file is removed again and the first error is returned.
Result<UniqueFd> listen_local(int folder, const std::filesystem::path& path, std::string_view name,
                              int backlog) {
  auto address = ZELM_TRY(local_address(detail::local_socket_path(folder, path, name)));
  auto fd = stream_socket(AF_UNIX);
  if (!fd) return fd;
  if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return std::unexpected(last_error());
  // Owner-only; the listener also checks each peer's user.
  if (::fchmodat(folder, std::string(name).c_str(), S_IRUSR | S_IWUSR, 0) != 0 ||
      ::listen(fd->get(), backlog) != 0) {
    const std::error_code error = last_error();
    (void)remove_at(folder, name);
    return std::unexpected(error);
  }
  return fd;
}

// Uses the same path rule as listen_local, so both sides reach the same socket file; EINTR retries
// the connect.
Result<UniqueFd> connect_local(int folder, const std::filesystem::path& path, std::string_view name) {
  auto address = ZELM_TRY(local_address(detail::local_socket_path(folder, path, name)));
  auto fd = stream_socket(AF_UNIX);
  if (!fd) return fd;
  for (;;) {
    if (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

}  // namespace zelm::platform::sys
