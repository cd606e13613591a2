#pragma once

// Engine setup: finding the local model engine, asking its server whether it
// runs and holds the model, and downloading the model through it on a
// background thread with progress and cancellation.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace zelm::bootstrap {

// Where the engine's server listens. Fixed for every user; only tests hand
// the manager another loopback address.
inline constexpr std::string_view engine_address = "http://127.0.0.1:11434";
// The model as the engine lists it, and the name under which it is pulled.
inline constexpr std::string_view model_name = "lfm3";
inline constexpr std::string_view model_pull_name = "lfm3:latest";

// --- Owner-facing texts -----------------------------------------------------

namespace text {
inline constexpr const char* default_message = "Checking this computer\u2026";
inline constexpr const char* checking = "Checking for Ollama\u2026";
inline constexpr const char* canceling = "Canceling setup\u2026";
inline constexpr const char* already_running = "Setup is already running.";
inline constexpr const char* thread_failed = "Could not start the setup thread: ";
inline constexpr const char* not_installed =
    "Ollama is not installed. ZELM can install it and download the LFM3 model for you.";
inline constexpr const char* not_running =
    "Ollama is installed but not running. Finish setup to start it and get the LFM3 model.";
inline constexpr const char* model_missing =
    "Ollama is ready, but the LFM3 model is missing. Finish setup to download it.";
inline constexpr const char* all_ready = "Ollama and the LFM3 model are ready on this computer.";
inline constexpr const char* starting = "Starting the local Ollama server\u2026";
inline constexpr const char* windows_only = "Automatic Ollama setup is available on Windows only.";
inline constexpr const char* windows_only_install =
    "Automatic Ollama setup is available on Windows only. Install Ollama manually, then choose Check again.";
inline constexpr const char* pulling = "Downloading the LFM3 model\u2026";
inline constexpr const char* pulling_status = "Downloading the LFM3 model";
inline constexpr const char* complete = "Setup complete. Ollama and the LFM3 model are ready.";
inline constexpr const char* canceled = "Setup was canceled.";
inline constexpr const char* client_failed = "Could not create the setup network client: ";
inline constexpr const char* pull_failed = "Could not ask Ollama to download LFM3: ";
inline constexpr const char* pull_refused = "Ollama refused the model download with HTTP ";
inline constexpr const char* progress_failed = "Could not read Ollama download progress: ";
inline constexpr const char* engine_error = "Ollama could not download the model: ";
inline constexpr const char* still_missing = "Ollama finished but the LFM3 model is still missing.";
inline constexpr const char* ellipsis = "\u2026";
}  // namespace text

enum class Phase { checking, required, ready, starting, pulling, error };

// "checking", "required", ...
[[nodiscard]] std::string_view phase_name(Phase phase);

// The record the control panel polls. Every key is always written; absent
// values are written as null.
struct SetupStatus {
  bool running = false;
  Phase phase = Phase::checking;
  std::string message = text::default_message;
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

// What one detection found.
struct Detection {
  std::optional<std::filesystem::path> path;
  bool installed = false;
  bool running = false;
  bool model_present = false;
};

// Writes a detection into the status: the three flags, `ready`, the path,
// phase and message. `running`, `error` and the byte counts stay as they are.
void apply_detection(SetupStatus& status, const Detection& detection);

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

// The state shared by the manager and its setup thread.
struct SetupShared {
  explicit SetupShared(SetupConfig config);

  const SetupConfig config;

  mutable std::mutex status_mutex;
  SetupStatus status;

  std::mutex engine_mutex;
  std::optional<EngineProcess> engine_process;

  std::atomic<bool> cancel_requested{false};
  std::atomic<bool> active{false};

  // Signalled whenever a run ends, so callers can wait for it.
  mutable std::mutex idle_mutex;
  mutable std::condition_variable idle_changed;

  [[nodiscard]] bool canceled() const { return cancel_requested.load(); }
};

// Replaces phase and message and clears `error`; everything else is kept.
void set_phase(SetupShared& shared, Phase phase, std::string message);

// Runs engine setup, at most one run at a time, on a thread of its own.
class SetupManager {
 public:
  // The fixed engine address and the real executable search.
  SetupManager();
  explicit SetupManager(SetupConfig config);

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
  // setup owns. Does not wait for the setup thread.
  void shutdown();

  // Hands an engine server process to setup, so that `shutdown` ends it.
  void adopt_engine_process(EngineProcess process);
  // Waits until no run is active; false when the time-out passed first.
  [[nodiscard]] bool wait_idle(std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<SetupShared> shared_;
};

// --- Engine detection -------------------------------------------------------

// Looks up an environment variable; nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The engine executable: the install folders named by LOCALAPPDATA,
// ProgramFiles and ProgramFiles(x86), then every folder of PATH. Only
// regular files count (after following links).
[[nodiscard]] std::optional<std::filesystem::path> find_ollama();
[[nodiscard]] std::optional<std::filesystem::path> find_ollama(const EnvLookup& env);

// Whether the engine's server answers "/api/version" with a 2xx status.
[[nodiscard]] bool ollama_server_running(std::string_view address = engine_address);
// Whether the engine lists the model, whatever the status of the answer.
[[nodiscard]] bool model_present(std::string_view address = engine_address);
// Whether a "/api/tags" body lists `name` ("name" itself or "name:<tag>").
[[nodiscard]] bool model_in_tags(std::string_view text, std::string_view name);

// Executable first; the server only when found; the model only when it runs.
[[nodiscard]] Detection detect(const SetupConfig& config);

// --- The setup run ----------------------------------------------------------

// One line of the model download's progress stream, as the run reads it.
struct ProgressLine {
  enum class Kind { skip, progress, error };
  Kind kind = Kind::skip;
  std::string text;  // the status text (progress) or the engine's error text
  std::optional<std::uint64_t> completed;
  std::optional<std::uint64_t> total;
};
[[nodiscard]] ProgressLine read_progress_line(std::string_view line);

// One setup run: detect, download the model when missing, confirm it. Writes
// the final status on success; returns the failure text otherwise.
[[nodiscard]] std::expected<void, std::string> run_setup(SetupShared& shared);

}  // namespace zelm::bootstrap
