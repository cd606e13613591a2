#include "commands.hpp"

namespace zelm::shell {

CommandTable build_command_table() {
  CommandTable table;
  register_paths_commands(table);
  return table;
}

}  // namespace zelm::shell
