#pragma once

// Signals turned into bytes on a pipe, so that a thread of ours can take them
// with an ordinary read, whichever thread the kernel handed them to.

#include <initializer_list>

#include "platform/sys.hpp"

namespace zelm::platform::sys {

// Routes `signals` through a handler that only writes each one's number (one
// byte) into a pipe, and answers the pipe's reading end (non-blocking; the
// same end on every call). Nothing is blocked, so processes started later
// keep every signal; a handler is reset by exec. Call before starting any
// thread.
[[nodiscard]] Result<int> route_signals_to_pipe(std::initializer_list<int> signals);

// A peer that goes away can no longer end the process through a write.
void ignore_broken_pipes();

}  // namespace zelm::platform::sys
