#pragma once

// Engine setup: the status the control panel polls, and the manager that finds the local model engine and
// downloads the model through it on a background thread (the readers of the engine's
// replies are in replies.hpp, its inner parts in setup_internal.hpp).

#include <sys/types.h>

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

// Where the engine's server listens. Fixed for every user; only tests hand
// the manager another loopback address.
inline constexpr std::string_view engine_address = "http://127.0.0.1:11434";
// The model as the engine lists it, and the name under which it is pulled.
inline constexpr std::string_view model_name = "lfm3";
inline constexpr std::string_view model_pull_name = "lfm3:latest";

// The text of a status before anything is known.
inline constexpr const char* default_message = "Checking this computer\u2026";

enum class Phase { checking, required, ready, starting, pulling, error };

// "checking", "required", ...
[[nodiscard]] std::string_view phase_name(Phase phase);

// The record the control panel polls. Every key is always written; absent
// values are written as null.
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

  bool operator==(const SetupStatus&) const = default;
};

[[nodiscard]] json::Ordered to_json(const SetupStatus& status);

// How the manager reaches the engine. The defaults are what users get.
struct SetupConfig {
  std::string engine_address{bootstrap::engine_address};
  // Finds the engine executable; `find_ollama` unless a test chooses another.
  std::function<std::optional<std::filesystem::path>()> find_executable;
};

// An engine server process that setup started and owns.
struct EngineProcess {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

struct SetupShared;

// Runs engine setup, at most one run at a time, on a thread of its own.
class SetupManager {
 public:
  // The fixed engine address and the real executable search.
  SetupManager();
  explicit SetupManager(SetupConfig config);
  // Stops a run (as `shutdown`) and waits until its thread has ended.
  ~SetupManager();
  SetupManager(const SetupManager&) = delete;
  SetupManager& operator=(const SetupManager&) = delete;

  // A fresh detection written into the status; while a run is active, the
  // status as the run left it, without asking anything.
  [[nodiscard]] SetupStatus check();
  // Begins a run on a new thread and returns at once; fails with an
  // owner-facing text when a run is already active or no thread can start.
  [[nodiscard]] std::expected<void, std::string> start();
  // Asks an active run to stop; does nothing when idle.
  void cancel();
  [[nodiscard]] SetupStatus status() const;
  // At application exit: asks a run to stop and ends any engine process
  // setup owns. Does not wait for the setup thread (the destructor does).
  void shutdown();

  // Hands an engine server process to setup, so that `shutdown` ends it.
  void adopt_engine_process(EngineProcess process);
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
