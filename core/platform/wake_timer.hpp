#pragma once

// One wait point for a thread that sleeps until a moment on the wall clock:
// an absolute wake-up that also ends when the system clock is set, an
// optional relative time-out, and a poke from other threads.

#include <cstdint>
#include <optional>
#include <utility>

#include "platform/sys.hpp"

namespace zelm::platform {

enum class Woken { deadline, clock_set, poked, timeout };

class WakeTimer {
 public:
  [[nodiscard]] static sys::Result<WakeTimer> create();

  // Waits until the wall clock reaches `at_unix_ms` (milliseconds since the
  // epoch; a moment already past ends the wait at once), until `within_ms`
  // pass, until the system clock is set while an absolute wake-up is armed,
  // or until poke(). With neither limit only a poke ends it. A poke made
  // while nobody waits ends the next wait.
  [[nodiscard]] sys::Result<Woken> wait(std::optional<std::int64_t> at_unix_ms,
                                        std::optional<std::uint64_t> within_ms);
  // Safe from any thread.
  void poke();

 private:
  WakeTimer(sys::UniqueFd timer, sys::UniqueFd wake, sys::UniqueFd clock_set)
      : timer_(std::move(timer)), wake_(std::move(wake)), clock_set_(std::move(clock_set)) {}

  sys::UniqueFd timer_;      // Linux: the timer; macOS: the event queue
  sys::UniqueFd wake_;       // Linux: the poke counter; macOS: unused
  sys::UniqueFd clock_set_;  // macOS: the clock-set notification; Linux: unused
};

}  // namespace zelm::platform
