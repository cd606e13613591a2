#pragma once

// The one way the core starts a thread, joined by its owner or detached:
// named, never throwing, and never letting anything escape the thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/sys.hpp"

namespace zelm::platform {

// Starts `body` on a new thread named `name` (no name when empty) and hands
// the thread to its owner, who joins it. The thread catches everything that
// escapes `body`, releases what `body` captured and then calls `ended`. When
// no thread can be created, `body` is released, `ended` is called on the
// caller's thread and the system's text is returned.
template <class Body, class Ended>
[[nodiscard]] std::expected<std::thread, std::string> spawn_thread(std::string_view name, Body&& body,
                                                                   Ended ended) {
  try {
    return std::thread([name = std::string(name),
                        slot = std::optional<std::decay_t<Body>>(std::forward<Body>(body)), ended]() mutable {
      if (!name.empty()) sys::set_thread_name(name);
      try {
        (*slot)();
      } catch (...) {
        // A thread of ours never takes the process down.
      }
      try {
        slot.reset();
      } catch (...) {
      }
      ended();
    });
  } catch (const std::system_error& e) {
    ended();
    return std::unexpected(e.code().message());
  } catch (...) {
    ended();
    return std::unexpected(std::string("cannot create a thread"));
  }
}

// The same, detached: for threads that end by themselves and that nobody
// joins.
template <class Body, class Ended>
[[nodiscard]] std::expected<void, std::string> start_thread(std::string_view name, Body&& body, Ended ended) {
  auto thread = spawn_thread(name, std::forward<Body>(body), std::move(ended));
  if (!thread) return std::unexpected(std::move(thread.error()));
  thread->detach();
  return {};
}

}  // namespace zelm::platform
