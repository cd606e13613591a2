#pragma once

// A read that must never hang on a FIFO planted where a file was expected: it runs on another thread, and
// one still blocked after the deadline is released by opening and closing the FIFO's write end, and counts
// as hung.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>

namespace zelm::testing {

// The read's result, or nothing when it hung.
template <class Read>
auto unless_hung(const std::filesystem::path& fifo, Read read,
                 std::chrono::milliseconds deadline = std::chrono::seconds(10))
    -> std::optional<decltype(read())> {
  auto reading = std::async(std::launch::async, read);
  if (reading.wait_for(deadline) == std::future_status::ready) return reading.get();
  while (reading.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  return std::nullopt;
}

}  // namespace zelm::testing
