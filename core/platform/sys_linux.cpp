// The Linux side of the system-call layer.

#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/local_socket.hpp"
#include "platform/platform.hpp"
#include "platform/sys.hpp"
#include "platform/sys_platform.hpp"
#include "platform/wait.hpp"

namespace zelm::platform::sys {

namespace detail {

Result<Pipe> raw_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

int close_above_stdio(posix_spawn_file_actions_t* actions, posix_spawnattr_t*, short&) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  return ::posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
#else
  (void)actions;
  return 0;
#endif
}

int send_flags() { return MSG_NOSIGNAL; }

void prepare_socket(int) {}

}  // namespace detail

void grow_pipe(int fd, int bytes) { (void)::fcntl(fd, F_SETPIPE_SZ, bytes); }

Result<std::filesystem::path> own_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec);
  return path;
}

void set_thread_name(std::string_view name) {
  // The kernel keeps at most 15 bytes of a thread's name.
  const std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace zelm::platform::sys

// The Linux side of waiting and local sockets.

namespace zelm::platform::sys {

Result<Latch> Latch::create() {
  UniqueFd counter(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!counter.valid()) return std::unexpected(std::error_code(errno, std::system_category()));
  return Latch(std::move(counter), UniqueFd());
}

namespace detail {

Result<sockaddr_un> local_address(int folder, const std::filesystem::path&, std::string_view name) {
  // Through the folder's descriptor: a long folder path never exceeds what
  // a socket address can hold.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = "/proc/self/fd/" + std::to_string(folder) + "/" + std::string(name);
  if (path.size() >= sizeof address.sun_path)
    return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

}  // namespace detail

Result<UniqueFd> accept(int fd) {
  for (;;) {
    const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer >= 0) return UniqueFd(peer);
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::system_category()));
  }
}

bool peer_is_same_user(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
         credentials.uid == ::geteuid();
}

}  // namespace zelm::platform::sys

namespace zelm::platform {

System this_system() { return System::gnu_linux; }

}  // namespace zelm::platform
