// The macOS wait point: one kqueue with an absolute calendar timer, a user
// event for pokes, and the system's clock-set notification as a readable
// descriptor.

#include <fcntl.h>
#include <notify.h>
#include <notify_keys.h>
#include <sys/event.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/wake_timer.hpp"

namespace zelm::platform {
namespace {

// These are the identifiers of the poke event and the timer in the one queue; wait tells events
// apart by filter, not by these.
constexpr uintptr_t poke_id = 1;
constexpr uintptr_t timer_id = 2;

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

sys::Result<WakeTimer> WakeTimer::create() {
  sys::UniqueFd queue(::kqueue());
  if (!queue.valid()) return std::unexpected(last_error());
  // kqueue() takes no flags, so close-on-exec is set afterwards.
  if (::fcntl(queue.get(), F_SETFD, FD_CLOEXEC) != 0) return std::unexpected(last_error());
  struct kevent poke_event;
  // EV_CLEAR resets the user event once it is delivered. Pokes made before a wait therefore add up
  // to a single poked result.
  EV_SET(&poke_event, poke_id, EVFILT_USER, EV_ADD | EV_CLEAR, 0, 0, nullptr);
  if (::kevent(queue.get(), &poke_event, 1, nullptr, 0, nullptr) != 0) return std::unexpected(last_error());

  sys::UniqueFd clock_set;
  int fd = -1;
  int token = 0;
  // When registration fails, clock_set stays empty, create still succeeds, and a change of the
  // system clock is simply never reported.
  if (::notify_register_file_descriptor(kNotifyClockSet, &fd, 0, &token) == NOTIFY_STATUS_OK) {
    // The descriptor is owned before the kevent call, so the early return below closes it.
    clock_set.reset(fd);
    (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    struct kevent clock_event;
    EV_SET(&clock_event, static_cast<uintptr_t>(fd), EVFILT_READ, EV_ADD, 0, 0, nullptr);
    if (::kevent(queue.get(), &clock_event, 1, nullptr, 0, nullptr) != 0)
      return std::unexpected(last_error());
  }
  return WakeTimer(std::move(queue), sys::UniqueFd(), std::move(clock_set));
}

sys::Result<Woken> WakeTimer::wait(std::optional<std::int64_t> at_unix_ms,
                                   std::optional<std::uint64_t> within_ms) {
  struct kevent change;
  if (at_unix_ms) {
    // The moment is turned into microseconds, so 1500 ms becomes 1500000. It is clamped to 1 ms
    // first, so 0 or any earlier moment arms a timer already past, which fires at once. EV_ADD on
    // the same identifier replaces a timer left from an earlier wait.
    const std::int64_t us = std::max<std::int64_t>(*at_unix_ms, 1) * 1000;
    EV_SET(&change, timer_id, EVFILT_TIMER, EV_ADD | EV_ONESHOT, NOTE_ABSOLUTE | NOTE_USECONDS, us, nullptr);
  } else {
    // With no moment, a timer left armed by an earlier wait is removed so it cannot end this one.
    EV_SET(&change, timer_id, EVFILT_TIMER, EV_DELETE, 0, 0, nullptr);
  }
  // Deleting a timer that is not armed fails with ENOENT, which is fine.
  if (::kevent(timer_.get(), &change, 1, nullptr, 0, nullptr) != 0 && errno != ENOENT) {
    return std::unexpected(last_error());
  }
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    timespec limit{};
    timespec* timeout = nullptr;
    if (within_ms) {
      const auto spent =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      const std::uint64_t used = static_cast<std::uint64_t>(std::max<std::int64_t>(spent.count(), 0));
      // The remaining time never goes below zero. With 100 ms allowed and 130 ms spent it is 0, so
      // kevent returns at once and the wait reports timeout.
      const std::uint64_t left = *within_ms - std::min(used, *within_ms);
      limit.tv_sec = static_cast<time_t>(left / 1000);
      limit.tv_nsec = static_cast<long>(left % 1000) * 1000000;
      timeout = &limit;
    }
    struct kevent event;
    const int ready = ::kevent(timer_.get(), nullptr, 0, &event, 1, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (ready == 0) return Woken::timeout;
    if (event.filter == EVFILT_USER) return Woken::poked;
    if (event.filter == EVFILT_TIMER) return Woken::deadline;
    // The clock-set notification: drain its token so the next one is seen.
    int token = 0;
    (void)::read(clock_set_.get(), &token, sizeof token);
    // A clock change ends the wait only while an absolute moment is armed. Otherwise the loop
    // waits again, and the time left is recomputed from start.
    if (at_unix_ms) return Woken::clock_set;
  }
}

void WakeTimer::poke() {
  struct kevent trigger;
  // NOTE_TRIGGER fires the user event registered in create, so any thread may call this.
  EV_SET(&trigger, poke_id, EVFILT_USER, 0, NOTE_TRIGGER, 0, nullptr);
  (void)::kevent(timer_.get(), &trigger, 1, nullptr, 0, nullptr);
}

}  // namespace zelm::platform
