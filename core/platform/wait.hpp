#pragma once

// The one wait point of a thread that reads a descriptor until it is told to
// stop: a latch that any thread may set, and a wait for whichever comes first.

#include "platform/sys.hpp"

namespace zelm::platform::sys {

// A one-way flag: set from any thread, any number of times, it stays set; a
// wait on descriptors sees it through fd().
class Latch {
 public:
  [[nodiscard]] static Result<Latch> create();

  void set() const;
  [[nodiscard]] bool is_set() const;
  [[nodiscard]] int fd() const { return read_.get(); }  // readable once set

 private:
  Latch(UniqueFd read, UniqueFd write) : read_(std::move(read)), write_(std::move(write)) {}

  UniqueFd read_;
  UniqueFd write_;  // where the system has no event counter (the read end's pipe)
};

enum class Ready { input, stopped };

// Waits until `fd` has input (or its end, or an error to be read) or `stop`
// is set; a set latch wins. With `fd` -1 only the latch is waited for.
[[nodiscard]] Result<Ready> wait_for_input(int fd, const Latch& stop);

}  // namespace zelm::platform::sys
