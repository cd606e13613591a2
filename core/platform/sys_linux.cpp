// The Linux side of the system-call layer.

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/platform.hpp"
#include "platform/sys.hpp"
#include "platform/sys_platform.hpp"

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

namespace zelm::platform {

System this_system() { return System::gnu_linux; }

}  // namespace zelm::platform
