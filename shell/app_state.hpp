#pragma once

// The one application state every command receives.

#include <filesystem>
#include <optional>
#include <string>

namespace zelm::shell {

struct AppState {
  // The data folder chosen at start-up; never changes while the process runs.
  std::filesystem::path data_folder;
  std::optional<std::string> data_folder_warning;
  bool legacy_fallback = false;
};

// What the application does when it exits, whatever asked it to: stops every
// worker and shuts the engine setup down.
void run_exit_handler(AppState& state);

}  // namespace zelm::shell
