#include "shell/app_state.hpp"

#include <chrono>

#include "shell/command_table.hpp"
#include "supervisor/threads.hpp"

namespace zelm::shell {

std::shared_ptr<supervisor::Supervisor> supervisor_for(AppState& state,
                                                       const std::optional<std::string>& handle) {
  return state.contribution.find(handle);
}

void stop_workers(AppState& state) {
  state.shutting_down = true;
  state.contribution.shut_down(default_grace_ms);
}

void run_exit_handler(AppState& state) {
  // The history's last look reads the worker's counters while it still runs.
  state.history.shut_down();
  stop_workers(state);
  // Give the output readers a moment to log the workers' last lines.
  (void)supervisor::wait_for_threads_ended(std::chrono::seconds(2));
  // A running engine setup is told to stop; an engine process it owns ends.
  state.setup.shutdown();
}

}  // namespace zelm::shell
