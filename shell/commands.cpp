/*
 * Builds the full command table by calling each area's register function on one fresh table; a
 * later area's name would replace an earlier one's.
 */
#include "shell/commands.hpp"

namespace zelm::shell {

CommandTable build_command_table() {
  CommandTable table;
  register_paths_commands(table);
  register_setup_commands(table);
  register_policy_commands(table);
  register_supervisor_commands(table);
  register_worker_api_commands(table);
  register_history_commands(table);
  register_panel_commands(table);
  return table;
}

}  // namespace zelm::shell
