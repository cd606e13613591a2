#pragma once

// The supervisor's own threads (monitors and output readers) are detached:
// they hold the references they need and end by themselves. They are counted
// so that a caller that must know they are all gone (tests, shut-down) can
// wait for that.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace zelm::supervisor {

namespace detail {
void thread_started();
void thread_ended();
}  // namespace detail

// Starts `body` on a new detached thread. The thread catches everything that
// escapes `body` and releases what `body` captured before it counts as ended.
// Fails with the system's text when no thread can be created.
template <class Body>
[[nodiscard]] std::expected<void, std::string> start_thread(Body&& body) {
  detail::thread_started();
  try {
    std::thread([slot = std::optional<std::decay_t<Body>>(std::forward<Body>(body))]() mutable {
      try {
        (*slot)();
      } catch (...) {
        // A thread of ours never takes the process down.
      }
      try {
        slot.reset();
      } catch (...) {
      }
      detail::thread_ended();
    }).detach();
  } catch (const std::system_error& e) {
    detail::thread_ended();
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    detail::thread_ended();
    return std::unexpected(std::string("cannot create a thread"));
  }
  return {};
}

// Supervisor threads still running.
[[nodiscard]] std::size_t live_threads();

// True as soon as at most `count` supervisor threads are running; false
// after `timeout`.
[[nodiscard]] bool wait_for_threads_at_most(std::size_t count, std::chrono::milliseconds timeout);

// True as soon as no supervisor thread is running; false after `timeout`.
[[nodiscard]] inline bool wait_for_threads_ended(std::chrono::milliseconds timeout) {
  return wait_for_threads_at_most(0, timeout);
}

}  // namespace zelm::supervisor
