// The Linux wait point: a wall-clock timerfd armed with an absolute time and
// cancel-on-set, an eventfd for pokes, and one poll over both.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "error/try.hpp"
#include "platform/wake_timer.hpp"

namespace zelm::platform {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Re-arms the timer for this wait, or disarms it when there is no moment.
sys::Result<void> arm(int timer, std::optional<std::int64_t> at_unix_ms) {
  itimerspec spec{};
  int flags = 0;
  if (at_unix_ms) {
    // A zero value would disarm: a moment at or before the epoch fires now.
    const std::int64_t ms = std::max<std::int64_t>(*at_unix_ms, 1);
    spec.it_value.tv_sec = static_cast<time_t>(ms / 1000);
    spec.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
    flags = TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET;
  }
  if (::timerfd_settime(timer, flags, &spec, nullptr) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace

sys::Result<WakeTimer> WakeTimer::create() {
  sys::UniqueFd timer(::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!timer.valid()) return std::unexpected(last_error());
  sys::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return std::unexpected(last_error());
  return WakeTimer(std::move(timer), std::move(wake), sys::UniqueFd());
}

sys::Result<Woken> WakeTimer::wait(std::optional<std::int64_t> at_unix_ms,
                                   std::optional<std::uint64_t> within_ms) {
  ZELM_TRY(arm(timer_.get(), at_unix_ms));
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    int timeout = -1;
    if (within_ms) {
      const auto spent =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      const std::uint64_t used = static_cast<std::uint64_t>(std::max<std::int64_t>(spent.count(), 0));
      timeout = static_cast<int>(std::min<std::uint64_t>(*within_ms - std::min(used, *within_ms), INT_MAX));
    }
    pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {timer_.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (ready == 0) return Woken::timeout;
    std::uint64_t count = 0;
    if (fds[0].revents != 0) {
      (void)::read(wake_.get(), &count, sizeof count);
      return Woken::poked;
    }
    if (::read(timer_.get(), &count, sizeof count) < 0) {
      if (errno == ECANCELED) return Woken::clock_set;
      if (errno == EAGAIN || errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    return Woken::deadline;
  }
}

void WakeTimer::poke() {
  const std::uint64_t one = 1;
  // A full counter already means a pending poke.
  (void)::write(wake_.get(), &one, sizeof one);
}

}  // namespace zelm::platform
