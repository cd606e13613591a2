#pragma once

// The monitor: one thread per launch sequence that waits for the worker to exit, delivers the exit to the
// state machine and carries out its answer (settle, or restart after the back-off delay).

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "supervisor/launch.hpp"

namespace zelm::supervisor {

class Supervisor;

// Starts the monitor of launch sequence `sequence`, whose first process is `child`. Called with the
// supervisor's mutex released.
[[nodiscard]] std::expected<void, std::string> start_monitor(std::shared_ptr<Supervisor> supervisor,
                                                             Child child, std::uint64_t sequence);

// The monitor thread's body; returns once the supervisor has settled, or as soon as a newer launch sequence
// has taken over.
void monitor_loop(std::shared_ptr<Supervisor> supervisor, Child child, std::uint64_t sequence);

}  // namespace zelm::supervisor
