#include "supervisor/wait.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

namespace zelm::supervisor {

ExitWait wait_for_exit(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    info = {};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno != EINTR) return {};  // nothing to wait for: someone else reaped it
  }
  if (info.si_code == CLD_EXITED) return {true, info.si_status};
  return {};
}

void reap(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0 && errno == EINTR) {
  }
}

std::chrono::steady_clock::time_point deadline_after(std::uint64_t ms) {
  // About 30 years: far beyond any grace period or restart delay in use.
  constexpr std::uint64_t longest = 1'000'000'000'000ULL;
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(ms, longest));
}

}  // namespace zelm::supervisor
