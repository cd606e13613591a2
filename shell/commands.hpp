#pragma once

#include "shell/command_table.hpp"

namespace zelm::shell {

// The full table: every area's commands.
[[nodiscard]] CommandTable build_command_table();

// One registration function per area, each in its own commands_<area>.cpp.
void register_paths_commands(CommandTable& table);
void register_setup_commands(CommandTable& table);
void register_policy_commands(CommandTable& table);
void register_supervisor_commands(CommandTable& table);
void register_worker_api_commands(CommandTable& table);

}  // namespace zelm::shell
