// The data folder's commands: its path, the report of its choice, the worker's log tails.

#include "error/try.hpp"
#include "paths/paths.hpp"
#include "shell/app_state.hpp"
#include "shell/commands.hpp"

namespace zelm::shell {
namespace {

// Which folder start-up chose, and why when it is the legacy one.
CommandResult data_dir_status(AppState& state, const Args&) {
  json::Ordered out = json::Ordered::object();
  out["path"] = paths::display(state.data_folder);
  out["legacyFallback"] = state.legacy_fallback;
  out["warning"] = json::or_null(state.data_folder_warning);
  return out;
}

}  // namespace

void register_paths_commands(CommandTable& table) {
  table.add("dataDir", {Mode::read, [](AppState& state, const Args&) -> CommandResult {
                          return ok_text(paths::display(state.data_folder));
                        }});
  table.add("dataDirStatus", {Mode::read, data_dir_status});

  // The caller names the file, which is resolved through the file system.
  table.add("readLogTail", {Mode::slow_read, [](AppState& state, const Args& args) -> CommandResult {
                              auto path = ZELM_TRY(args.required_string("path"));
                              auto max_bytes = ZELM_TRY(args.optional_u64("maxBytes"));
                              auto tail =
                                  paths::read_log_tail(state.data_folder, path, max_bytes.value_or(65536));
                              if (!tail) {
                                return std::unexpected(CoreError::make(
                                    "LOG_READ", "cannot read the worker log: " + tail.error().message));
                              }
                              return ok_text(std::move(*tail));
                            }});
}

}  // namespace zelm::shell
