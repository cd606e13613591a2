#include "shell/app_state.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include "shell/command_table.hpp"
#include "supervisor/threads.hpp"

namespace zelm::shell {

std::shared_ptr<supervisor::Supervisor> supervisor_for(AppState& state,
                                                       const std::optional<std::string>& handle) {
  std::optional<std::string> key = handle;
  if (!key) {
    std::lock_guard lock(state.current_handle_mutex);
    key = state.current_handle;
  }
  if (!key) return nullptr;
  std::lock_guard lock(state.supervisors_mutex);
  const auto it = state.supervisors.find(*key);
  return it == state.supervisors.end() ? nullptr : it->second;
}

void stop_workers(AppState& state) {
  state.shutting_down = true;
  // Nothing is paused or started by the limits any more.
  state.keeper.shut_down();
  // The references are copied out first: no table lock is held while stopping.
  std::vector<std::shared_ptr<supervisor::Supervisor>> all;
  {
    std::lock_guard lock(state.supervisors_mutex);
    for (const auto& [handle, s] : state.supervisors) all.push_back(s);
  }
  for (const auto& s : all) s->kill(default_grace_ms);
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
