/*
 * Checks that dataDirStatus reports the chosen data folder, the legacy-fallback flag and the
 * start-up warning exactly as AppState holds them.
 */
#include <gtest/gtest.h>

#include <string>

#include "shell/app_state.hpp"
#include "shell/bridge.hpp"
#include "shell/commands.hpp"

namespace zelm::shell {
namespace {

// Each call gets an empty argument object; the table is built once and shared by every call.
CommandResult run(AppState& state, const std::string& command) {
  static const CommandTable table = build_command_table();
  return dispatch(state, table, command, json::Value::object());
}

TEST(PathsCommands, DataDirStatusReportsTheChoice) {
  AppState state;
  state.data_folder = "/home/owner/Library/Application Support/ZELM";
  EXPECT_EQ(
      run(state, "dataDirStatus")->dump(),
      R"({"path":"/home/owner/Library/Application Support/ZELM","legacyFallback":false,"warning":null})");
  // The second case sets all three fields, so the warning appears as a string instead of null.
  state.data_folder = "/legacy/Ravilo";
  state.legacy_fallback = true;
  state.data_folder_warning = "ZELM could not copy the Ravilo wallet from /legacy/Ravilo (x). More.";
  EXPECT_EQ(run(state, "dataDirStatus")->dump(),
            R"({"path":"/legacy/Ravilo","legacyFallback":true,)"
            R"("warning":"ZELM could not copy the Ravilo wallet from /legacy/Ravilo (x). More."})");
}

}  // namespace
}  // namespace zelm::shell
