// panelStatus: everything one status poll of the page needs, in one reply,
// so a poll is one call and one turn of the bridge.

#include "json/json.hpp"
#include "shell/app_state.hpp"
#include "shell/commands.hpp"

namespace zelm::shell {
namespace {

// {"status": <as sidecarStatus answers>, "control": <as coreStatus answers>,
// "limits": <as limitsStatus answers>} for the current worker; both views are
// of the same supervisor.
CommandResult panel_status(AppState& state, const Args&) {
  const auto supervisor = supervisor_for(state, std::nullopt);
  json::Ordered out = json::Ordered::object();
  out["status"] = worker_status_json(supervisor.get());
  out["control"] = control_status_json(supervisor.get());
  out["limits"] = state.contribution.limits_status(state.data_folder).to_json();
  return out;
}

}  // namespace

void register_panel_commands(CommandTable& table) {
  // It asks the worker, as sidecarStatus does: never behind a stop.
  table.add("panelStatus", {Mode::slow_read, panel_status});
}

}  // namespace zelm::shell
