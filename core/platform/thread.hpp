#pragma once

// The one way the core starts a detached thread: named, never throwing, and
// never letting anything escape the thread.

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

// Starts `body` on a new detached thread named `name` (no name when empty).
// The thread catches everything that escapes `body`, releases what `body`
// captured and then calls `ended`. When no thread can be created, `body` is
// released, `ended` is called on the caller's thread and the system's text is
// returned.
template <class Body, class Ended>
[[nodiscard]] std::expected<void, std::string> start_thread(std::string_view name, Body&& body, Ended ended) {
  try {
    std::thread([name = std::string(name), slot = std::optional<std::decay_t<Body>>(std::forward<Body>(body)),
                 ended]() mutable {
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
    }).detach();
  } catch (const std::system_error& e) {
    ended();
    return std::unexpected(e.code().message());
  } catch (...) {
    ended();
    return std::unexpected(std::string("cannot create a thread"));
  }
  return {};
}

}  // namespace zelm::platform
