// The macOS side of the system-call layer.

#include <fcntl.h>
#include <mach-o/dyld.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/local_socket.hpp"
#include "platform/platform.hpp"
#include "platform/sys.hpp"
#include "platform/sys_platform.hpp"
#include "platform/wait.hpp"

namespace zelm::platform::sys {

namespace detail {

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

int close_above_stdio(posix_spawn_file_actions_t*, posix_spawnattr_t*, short& flags) {
  // Every descriptor not named by a file action is closed in the child.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  return 0;
}

int send_flags() { return 0; }

void prepare_socket(int fd) {
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
}

}  // namespace detail

void grow_pipe(int, int) {}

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

Result<Latch> Latch::create() {
  auto ends = detail::raw_pipe();
  if (!ends) return std::unexpected(ends.error());
  for (const int end : {ends->read.get(), ends->write.get()}) {
    const int flags = ::fcntl(end, F_GETFL);
    if (flags < 0 || ::fcntl(end, F_SETFL, flags | O_NONBLOCK) != 0)
      return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return Latch(std::move(ends->read), std::move(ends->write));
}

namespace detail {

Result<sockaddr_un> local_address(int, const std::filesystem::path& path, std::string_view name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string full = (path / std::string(name)).string();
  if (full.size() >= sizeof address.sun_path)
    return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  std::memcpy(address.sun_path, full.c_str(), full.size() + 1);
  return address;
}

}  // namespace detail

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

bool peer_is_same_user(int fd) {
  uid_t user = 0;
  gid_t group = 0;
  return ::getpeereid(fd, &user, &group) == 0 && user == ::geteuid();
}

}  // namespace zelm::platform::sys

namespace zelm::platform {

System this_system() { return System::macos; }

}  // namespace zelm::platform
