// What the app says about itself and the system it runs on (systemInfo), and the files the owner takes
// away: saved into the owner's downloads folder (saveDiagnostics) and the folder they went to shown on the
// desktop (openDownloadsFolder, from the app's window only; the page never names the folder).

#include <filesystem>
#include <mutex>
#include <optional>

#include "downloads/downloads.hpp"
#include "error/try.hpp"
#include "paths/paths.hpp"
#include "platform/desktop.hpp"
#include "shell/app_state.hpp"
#include "shell/commands.hpp"
#include "shell/version.hpp"

namespace zelm::shell {
namespace {

// {"appVersion", "os" (null where the system does not say), "kernel"}.
CommandResult system_info(AppState&, const Args&) {
  const platform::SystemDescription system = platform::describe_system();
  json::Ordered out = json::Ordered::object();
  out["appVersion"] = app_version;
  out["os"] = json::or_null(system.os);
  out["kernel"] = system.kernel;
  return out;
}

// {"name", "text"} -> {"path", "shown"}: where the file was written.
CommandResult save_diagnostics(AppState& state, const Args& args) {
  auto name = ZELM_TRY(args.required_string("name"));
  auto text = ZELM_TRY(args.required_string("text"));
  auto saved = downloads::save(state.downloads_place, name, text);
  if (!saved) return std::unexpected(to_core_error(saved.error()));
  {
    const std::scoped_lock lock(state.saved_folder_mutex);
    state.saved_folder = saved->path.parent_path();
  }
  json::Ordered out = json::Ordered::object();
  out["path"] = paths::display(saved->path);
  out["shown"] = saved->shown;
  return out;
}

// The folder the last file was saved into, on the desktop of the owner at the app's window (never for a
// browser that may be elsewhere).
CommandResult open_downloads_folder(AppState& state, const Args&) {
  if (!state.opens_folders) {
    return std::unexpected(CoreError::make("NOT_IN_WINDOW", "Folders open only from the app's own window."));
  }
  std::optional<std::filesystem::path> folder;
  {
    const std::scoped_lock lock(state.saved_folder_mutex);
    folder = state.saved_folder;
  }
  if (!folder) return std::unexpected(CoreError::make("NOTHING_SAVED", "No file has been saved yet."));
  if (auto opened = downloads::open_folder(*folder); !opened) {
    return std::unexpected(to_core_error(opened.error()));
  }
  return ok_null();
}

}  // namespace

void register_system_commands(CommandTable& table) {
  table.add("systemInfo", {Mode::read, system_info});
  // Writing and flushing a file, and starting a program, wait for the disk: on the pool.
  table.add("saveDiagnostics", {Mode::blocking, save_diagnostics});
  table.add("openDownloadsFolder", {Mode::blocking, open_downloads_folder});
}

}  // namespace zelm::shell
