// The macOS side of the system-call layer.

#include <fcntl.h>
#include <libproc.h>
#include <mach-o/dyld.h>
#include <pthread.h>
#include <signal.h>
#include <sys/event.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "error/try.hpp"
#include "platform/local_socket.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "platform/sys.hpp"
#include "platform/sys_platform.hpp"
#include "platform/wait.hpp"

namespace zelm::platform::sys {

namespace detail {

// Provides the macOS versions of the platform hooks that the shared POSIX layer calls, together
// with functions that need macOS-only interfaces. Pipes are made close-on-exec, spawned children
// close undeclared descriptors through a spawn flag, and sockets get SO_NOSIGPIPE instead of a
// send flag. process_identity reads a process's start time, parent and executable from sysctl and
// proc_pidpath. end_process_if_same compares that start time with a recorded one before killing,
// then waits for the exit on a kqueue. Latches, accepted sockets and local socket addresses are
// built on plain pipes, descriptor flags and full path names.
Result<Pipe> raw_pipe() {
  int fds[2];
  if (::pipe(fds) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (const int fd : {fds[0], fds[1]}) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
  }
  return pipe;
}

// Always returns 0: closing is done by a single spawn flag rather than by one file action per
// descriptor, so actions and attr are left untouched.
int close_above_stdio(posix_spawn_file_actions_t*, posix_spawnattr_t*, short& flags) {
  // Every descriptor not named by a file action is closed in the child.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  return 0;
}

// 0 because every socket gets SO_NOSIGPIPE in prepare_socket, so send needs no per-call flag.
int send_flags() { return 0; }

// No parent-death signal here: the caller records the child to end it at its next start.
std::optional<Result<pid_t>> spawn_ending_with_us(const SpawnOptions&, char* const[], char* const[]) {
  return std::nullopt;
}

// SO_NOSIGPIPE makes writing to a closed peer fail with an error rather than raising SIGPIPE; a
// failure to set it is ignored.
void prepare_socket(int fd) {
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
}

}  // namespace detail

// Start time becomes "seconds.microseconds" text, so 12 s and 500 µs gives "12.500"; callers
// compare this text to tell a process from a later one that reuses its id.
Result<ProcessIdentity> process_identity(pid_t pid) {
  if (pid <= 0) return std::unexpected(std::error_code(ESRCH, std::system_category()));
  kinfo_proc info{};
  std::size_t size = sizeof info;
  int query[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  if (::sysctl(query, 4, &info, &size, nullptr, 0) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  // A returned size of 0 means no process has that id, and a zombie has already exited, so both
  // report ESRCH.
  if (size == 0 || info.kp_proc.p_stat == SZOMB)
    return std::unexpected(std::error_code(ESRCH, std::system_category()));
  ProcessIdentity identity;
  identity.start = std::to_string(info.kp_proc.p_starttime.tv_sec) + "." +
                   std::to_string(info.kp_proc.p_starttime.tv_usec);
  identity.parent = info.kp_eproc.e_ppid;
  char path[PROC_PIDPATHINFO_MAXSIZE];
  if (::proc_pidpath(pid, path, sizeof path) > 0) identity.executable = path;
  return identity;
}

// Returns false when the process is gone or has another start time (its id reused), true once it
// has exited after SIGKILL, and ETIMEDOUT when no exit arrives within the timeout.
Result<bool> end_process_if_same(pid_t pid, std::string_view start, std::chrono::milliseconds timeout) {
  auto now = process_identity(pid);
  if (!now) {
    if (now.error() == std::errc::no_such_process) return false;
    return std::unexpected(now.error());
  }
  if (now->start != start) return false;
  // The exit is watched before the signal goes, so it cannot be missed.
  const UniqueFd queue(::kqueue());
  if (!queue.valid()) return std::unexpected(std::error_code(errno, std::system_category()));
  struct kevent watch {};
  EV_SET(&watch, pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (::kevent(queue.get(), &watch, 1, nullptr, 0, nullptr) != 0) {
    // ESRCH here means the process exited between the identity check and registering the watch, so
    // the job is already done.
    if (errno == ESRCH) return true;
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  // The id was checked just above; without a process descriptor this is as close as the system allows.
  if (::kill(pid, SIGKILL) != 0 && errno != ESRCH)
    return std::unexpected(std::error_code(errno, std::system_category()));
  // Negative timeouts count as 0, a single immediate check; 2500 ms becomes 2 s and 500000000 ns.
  const auto ms = std::max<std::chrono::milliseconds::rep>(timeout.count(), 0);
  const timespec limit{.tv_sec = static_cast<time_t>(ms / 1000),
                       .tv_nsec = static_cast<long>(ms % 1000) * 1000000};
  struct kevent event {};
  // An interrupted wait starts over with the full limit, not the time remaining.
  for (;;) {
    const int ready = ::kevent(queue.get(), nullptr, 0, &event, 1, &limit);
    if (ready > 0) return true;
    if (ready == 0) return std::unexpected(std::error_code(ETIMEDOUT, std::system_category()));
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::system_category()));
  }
}

void grow_pipe(int, int) {}

// The first call fails on purpose and only writes the needed size into size; one extra zero byte
// keeps the buffer terminated. canonical then resolves links and relative parts.
Result<std::filesystem::path> own_executable_path() {
  std::uint32_t size = 0;
  (void)::_NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1, '\0');
  if (::_NSGetExecutablePath(buffer.data(), &size) != 0) {
    return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  }
  std::error_code ec;
  auto path = std::filesystem::canonical(buffer.data(), ec);
  if (ec) return std::unexpected(ec);
  return path;
}

void set_thread_name(std::string_view name) {
  // The system keeps at most 63 bytes of a thread's name.
  const std::string cut(name.substr(0, 63));
  pthread_setname_np(cut.c_str());
}

}  // namespace zelm::platform::sys

// The macOS side of waiting and local sockets.

namespace zelm::platform::sys {

// Both ends are non-blocking, so set never blocks on a full pipe and is_set only peeks.
Result<Latch> Latch::create() {
  auto ends = ZELM_TRY(detail::raw_pipe());
  for (const int end : {ends.read.get(), ends.write.get()}) {
    const int flags = ::fcntl(end, F_GETFL);
    if (flags < 0 || ::fcntl(end, F_SETFL, flags | O_NONBLOCK) != 0)
      return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return Latch(std::move(ends.read), std::move(ends.write));
}

namespace detail {

// The folder descriptor is unused: the socket is reached by its full path, the folder path joined
// with name.
std::string local_socket_path(int, const std::filesystem::path& path, std::string_view name) {
  return (path / std::string(name)).string();
}

}  // namespace detail

// ::accept takes no flags, so close-on-exec is set just after it; owned closes the peer if that
// step fails. EINTR retries the accept.
Result<UniqueFd> accept(int fd) {
  for (;;) {
    const int peer = ::accept(fd, nullptr, nullptr);
    if (peer >= 0) {
      UniqueFd owned(peer);
      if (::fcntl(peer, F_SETFD, FD_CLOEXEC) != 0)
        return std::unexpected(std::error_code(errno, std::system_category()));
      return owned;
    }
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::system_category()));
  }
}

// Compares the peer's effective user id from getpeereid with ours; any failure to learn it counts
// as a different user.
bool peer_is_same_user(int fd) {
  uid_t user = 0;
  gid_t group = 0;
  return ::getpeereid(fd, &user, &group) == 0 && user == ::geteuid();
}

}  // namespace zelm::platform::sys

namespace zelm::platform {

System this_system() { return System::macos; }

}  // namespace zelm::platform
