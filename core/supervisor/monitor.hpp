#pragma once

// The monitor: one thread per launch sequence that waits for the worker to
// exit, records the exit, and either settles the supervisor or restarts the
// worker after a delay that doubles with every consecutive restart.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "supervisor/launch.hpp"

namespace zelm::supervisor {

class Supervisor;

// Starts the monitor of launch sequence `sequence`, whose first process is
// `child`. Called with the supervisor's mutex released.
[[nodiscard]] std::expected<void, std::string> start_monitor(std::shared_ptr<Supervisor> supervisor,
                                                             Child child, std::uint64_t sequence);

// The monitor thread's body; returns once the supervisor has settled, or as
// soon as a newer launch sequence has taken over.
void monitor_loop(std::shared_ptr<Supervisor> supervisor, Child child, std::uint64_t sequence);

// Delay before the restart that makes the count `restart` (from 1): base
// doubled restart-1 times (at most 20 doublings, saturating), capped at max.
[[nodiscard]] std::uint64_t restart_delay_ms(std::uint64_t base_ms, std::uint64_t max_ms,
                                             std::uint32_t restart);

// The texts the monitor leaves in last_error. `code` is the exit status in
// decimal, or "unknown".
[[nodiscard]] std::string exit_restart_text(std::string_view code, std::uint32_t restart, std::uint32_t max,
                                            std::uint64_t delay_ms);
[[nodiscard]] std::string exit_giving_up_text(std::string_view code, std::uint32_t restarts);
[[nodiscard]] std::string launch_retry_text(std::string_view error, std::uint32_t restart, std::uint32_t max,
                                            std::uint64_t delay_ms);
[[nodiscard]] std::string launch_giving_up_text(std::string_view error, std::uint32_t restarts);

}  // namespace zelm::supervisor
