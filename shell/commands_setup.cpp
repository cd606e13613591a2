/*
 * Registers the four worker-setup commands, each a thin wrapper over state.setup that turns its
 * answers into JSON or a CoreError.
 */
#include "bootstrap/bootstrap.hpp"
#include "shell/app_state.hpp"
#include "shell/commands.hpp"

namespace zelm::shell {

void register_setup_commands(CommandTable& table) {
  // The check runs on the command lane, in order with start and cancel.
  table.add("checkWorkerSetup", {Mode::synchronous, [](AppState& state, const Args&) -> CommandResult {
                                   return bootstrap::to_json(state.setup.check());
                                 }});
  table.add("startWorkerSetup", {Mode::synchronous, [](AppState& state, const Args&) -> CommandResult {
                                   // A refusal to start, such as a run already going, becomes a
                                   // CoreError with code SETUP_START and the refusal's text.
                                   if (auto started = state.setup.start(state.data_folder); !started) {
                                     return std::unexpected(CoreError::make("SETUP_START", started.error()));
                                   }
                                   return ok_null();
                                 }});
  // Status is read-mode, so polls are never held behind the command lane.
  table.add("workerSetupStatus", {Mode::read, [](AppState& state, const Args&) -> CommandResult {
                                    return bootstrap::to_json(state.setup.status());
                                  }});
  table.add("cancelWorkerSetup", {Mode::synchronous, [](AppState& state, const Args&) -> CommandResult {
                                    state.setup.cancel();
                                    return ok_null();
                                  }});
}

}  // namespace zelm::shell
