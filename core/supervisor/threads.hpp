#pragma once

// The supervisor's own threads (monitors and output readers) are detached:
// they hold the references they need and end by themselves. They are counted
// so that a caller that must know they are all gone (tests, shut-down) can
// wait for that.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <utility>

#include "platform/thread.hpp"

namespace zelm::supervisor {

namespace detail {
void thread_started();
void thread_ended();
}  // namespace detail

// Starts `body` on a new detached, counted thread (see platform::start_thread).
// Fails with the system's text when no thread can be created.
template <class Body>
[[nodiscard]] std::expected<void, std::string> start_thread(Body&& body) {
  detail::thread_started();
  return platform::start_thread({}, std::forward<Body>(body), [] { detail::thread_ended(); });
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
