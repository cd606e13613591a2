// The macOS side of the system-call layer.

#include <fcntl.h>
#include <mach-o/dyld.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/sys.hpp"
#include "platform/sys_platform.hpp"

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

namespace zelm::platform {

System this_system() { return System::macos; }

}  // namespace zelm::platform
