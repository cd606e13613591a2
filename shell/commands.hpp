#pragma once

#include "json/json.hpp"
#include "shell/command_table.hpp"
#include "supervisor/supervisor.hpp"

namespace zelm::shell {

// The full table: every area's commands.
[[nodiscard]] CommandTable build_command_table();

// One registration function per area, each in its own commands_<area>.cpp.
void register_paths_commands(CommandTable& table);
void register_setup_commands(CommandTable& table);
void register_policy_commands(CommandTable& table);
void register_supervisor_commands(CommandTable& table);
void register_worker_api_commands(CommandTable& table);
void register_history_commands(CommandTable& table);
void register_panel_commands(CommandTable& table);

// The reads that more than one command answers, of one supervisor (null: no
// worker): the worker's status as sidecarStatus answers it (a "DOWN" view
// without a worker), and the supervisor's view as coreStatus answers it (null
// without a worker).
[[nodiscard]] json::Ordered worker_status_json(const supervisor::Supervisor* supervisor);
[[nodiscard]] json::Ordered control_status_json(const supervisor::Supervisor* supervisor);

}  // namespace zelm::shell
