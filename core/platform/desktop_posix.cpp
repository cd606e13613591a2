// The desktop layer's parts that every POSIX system shares: the home folder, the kernel's name, and a
// program started without waiting for it.

#include "platform/desktop_posix.hpp"

#include <fcntl.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"

extern char** environ;

namespace zelm::platform {

std::optional<std::filesystem::path> home_folder() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in this process changes its environment.
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::filesystem::path(home);
}

namespace detail {

std::string kernel_text() {
  struct utsname names {};
  if (::uname(&names) != 0) return "unknown";
  return std::string(names.sysname) + " " + names.release + " " + names.machine;
}

std::expected<void, std::string> start_and_reap(const std::filesystem::path& program,
                                                const std::string& argument) {
  auto nothing = sys::open("/dev/null", O_RDWR);
  if (!nothing) return std::unexpected("cannot open /dev/null: " + nothing.error().message());
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  const int fd = nothing->get();
  auto pid = sys::spawn({.program = program,
                         .args = {argument},
                         .env = std::move(env),
                         .working_dir = std::nullopt,
                         .stdin_fd = fd,
                         .stdout_fd = fd,
                         .stderr_fd = fd});
  if (!pid) return std::unexpected("cannot start " + program.string() + ": " + pid.error().message());
  // The program may stay until the owner closes what it opened: its exit is waited for apart. Without a
  // thread for that it stays unreaped until the app ends, which harms nothing else.
  (void)start_thread(
      "zelm-open", [child = *pid] { sys::wait_and_reap(child); }, [] {});
  return {};
}

}  // namespace detail
}  // namespace zelm::platform
