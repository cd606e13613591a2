#pragma once

// The one application state every command receives.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "bootstrap/bootstrap.hpp"
#include "downloads/downloads.hpp"
#include "history/recorder.hpp"
#include "keeper/contribution.hpp"
#include "resources/resources.hpp"
#include "supervisor/supervisor.hpp"

namespace zelm::shell {

struct AppState {
  AppState() = default;
  // With an engine setup of its own (tests: another address and search).
  explicit AppState(bootstrap::SetupConfig setup_config) : setup(std::move(setup_config)) {}

  // The data folder chosen at start-up; never changes while the process runs.
  std::filesystem::path data_folder;
  std::optional<std::string> data_folder_warning;
  bool legacy_fallback = false;
  // The app shows its window: a folder may be opened on the owner's desktop.
  bool opens_folders = false;
  // Where files the owner takes away are saved: the owner's downloads folder, chosen at start-up.
  downloads::Place downloads_place;
  // The folder the last of them went to: the only folder the page may have opened.
  std::mutex saved_folder_mutex;
  std::optional<std::filesystem::path> saved_folder;
  // Engine setup: idle, with the default status, until the page starts it.
  bootstrap::SetupManager setup;

  // Every worker's changes, for whoever subscribes (the window's notifications).
  supervisor::ChangeRelay worker_changes;

  // Set once the app stops its workers for good: a chat cut off by that is
  // answered as such, not as the worker's broken reply.
  std::atomic<bool> shutting_down = false;

  // The work history: kept in memory until start-up names its file; its
  // thread starts with the first worker it watches.
  history::Recorder history;
  // Readings of what the current worker costs the machine.
  resources::Meter meter;

  // The worker the owner wants, the owner's intent and the keeper of the limits. Last, so it ends first.
  keeper::Contribution contribution;
};

// The supervisor a command means: the given handle, or the current one when
// none is given; nothing when that handle is not in the table.
[[nodiscard]] std::shared_ptr<supervisor::Supervisor> supervisor_for(
    AppState& state, const std::optional<std::string>& handle);

// Stops every worker in turn, each with the usual grace period, for good:
// the app is shutting down. The owner's intent stays as it is, to be carried
// on at the next start.
void stop_workers(AppState& state);

// What the application does when it exits, whatever asked it to: stops every
// worker and shuts the engine setup down.
void run_exit_handler(AppState& state);

}  // namespace zelm::shell
