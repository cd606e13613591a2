#pragma once

// Engine setup: the status the control panel polls, and the manager that finds the local model engine,
// starts its server when it is installed but not running, and downloads the model through it on a
// background thread (the readers of the engine's replies are in replies.hpp, its inner parts in
// setup_internal.hpp).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "json/json.hpp"

namespace zelm::bootstrap {

// Where the engine's server listens. Fixed for every user; tests hand the
// manager another loopback address (see `setup_config_from_environment`).
inline constexpr std::string_view engine_address = "http://127.0.0.1:11434";
// The model as the engine lists it, and the name under which it is pulled.
inline constexpr std::string_view model_name = "lfm3";
inline constexpr std::string_view model_pull_name = "lfm3:latest";

// The text of a status before anything is known.
inline constexpr const char* default_message = "Checking this computer\u2026";

// "canceled": the owner's cancel ended the last run; nothing failed.
enum class Phase { checking, required, ready, starting, pulling, error, canceled };

// "checking", "required", ...
[[nodiscard]] std::string_view phase_name(Phase phase);

// The record the control panel polls. Every key is always written; absent
// values are written as null. `message` says what is happening or what to do
// next; `error` holds only the reason a run failed, never the same text.
struct SetupStatus {
  bool running = false;
  Phase phase = Phase::checking;
  std::string message = default_message;
  std::optional<std::uint64_t> downloaded_bytes;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> error;
  bool ollama_installed = false;
  bool ollama_running = false;
  bool model_installed = false;
  bool ready = false;
  std::optional<std::string> ollama_path;
  // Why setup cannot go on, or why the last run failed, as a stable code
  // (see setup_internal.hpp): "ENGINE_MISSING" when the engine must be
  // installed by hand, then with `install_command` where one command does it.
  std::optional<std::string> code;
  std::optional<std::string> install_command;
  // While the model downloads: bytes a second over the last seconds, and the
  // seconds left at that speed; null until there is enough to go on.
  std::optional<std::uint64_t> bytes_per_second;
  std::optional<std::uint64_t> seconds_left;
  // The last run's log (inside the data folder's logs), in display form.
  std::optional<std::string> log_path;

  bool operator==(const SetupStatus&) const = default;
};

[[nodiscard]] json::Ordered to_json(const SetupStatus& status);

// How the manager reaches the engine. The defaults are what users get.
struct SetupConfig {
  std::string engine_address{bootstrap::engine_address};
  // Finds the engine executable; `find_ollama` unless a test chooses another.
  std::function<std::optional<std::filesystem::path>()> find_executable{};
  // How long an engine that setup started may take to answer.
  std::chrono::milliseconds engine_start_timeout{30000};
  // The clock of the download's speed; the steady clock unless a test moves its own.
  std::function<std::chrono::steady_clock::time_point()> now{};
};

// The configuration users get: the fixed engine address, unless the engine's
// own OLLAMA_HOST names another port on this computer (an address elsewhere
// is ignored), and the real executable search.
[[nodiscard]] SetupConfig setup_config_from_environment();

struct SetupShared;

// Runs engine setup, at most one run at a time, on a thread of its own.
class SetupManager {
 public:
  // setup_config_from_environment().
  SetupManager();
  explicit SetupManager(SetupConfig config);
  // Stops a run (as `shutdown`) and waits until its thread has ended.
  ~SetupManager();
  SetupManager(const SetupManager&) = delete;
  SetupManager& operator=(const SetupManager&) = delete;

  // A fresh detection written into the status, which also clears what the
  // last run left behind (its failure, cancel and progress); while a run is
  // active, the status as the run left it, without asking anything.
  [[nodiscard]] SetupStatus check();
  // Begins a run on a new thread and returns at once; fails with an
  // owner-facing text when a run is already active or no thread can start.
  // The run writes its log, and the output of an engine it starts, to
  // logs/setup-<unix ms>.log in `data_folder`; without a folder, nowhere.
  [[nodiscard]] std::expected<void, std::string> start(const std::filesystem::path& data_folder = {});
  // Asks an active run to stop; does nothing when idle.
  void cancel();
  [[nodiscard]] SetupStatus status() const;
  // At application exit: asks a run to stop and ends the engine server setup
  // started, if any. Does not wait for the setup thread (the destructor does).
  void shutdown();
  // Waits until no run is active; false when the time-out passed first.
  [[nodiscard]] bool wait_idle(std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<SetupShared> shared_;
  // The last run's thread, joined before the next run and by the
  // destructor: no run outlives its manager.
  std::mutex thread_mutex_;
  std::thread thread_;
};

}  // namespace zelm::bootstrap
