#pragma once

// Waiting for a launched process and for deadlines.

#include <sys/types.h>

#include <chrono>
#include <cstdint>

namespace zelm::supervisor {

struct ExitWait {
  bool exited = false;  // ended by exiting (not by a signal, and the wait worked)
  int status = 0;       // its exit status when `exited`
};

// Blocks until the process has ended, without reaping it.
[[nodiscard]] ExitWait wait_for_exit(pid_t pid);

// Reaps a process that has already ended; never blocks.
void reap(pid_t pid);

// Now plus `ms` on the monotonic clock; a delay too large to represent waits
// as good as forever.
[[nodiscard]] std::chrono::steady_clock::time_point deadline_after(std::uint64_t ms);

}  // namespace zelm::supervisor
