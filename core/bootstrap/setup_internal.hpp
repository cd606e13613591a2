#pragma once

// Inside engine setup: the owner-facing texts, detection, the state the manager shares with its setup
// thread, and the run itself. For the module and its tests; the shell uses bootstrap.hpp.

#include <atomic>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bootstrap/bootstrap.hpp"
#include "bootstrap/replies.hpp"
#include "bootstrap/stop_request.hpp"

namespace zelm::bootstrap {

// --- Owner-facing texts -----------------------------------------------------

namespace text {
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

// Looks up an environment variable; nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The engine executable: the install folders named by LOCALAPPDATA,
// ProgramFiles and ProgramFiles(x86), then every folder of PATH. Only
// regular files count (after following links).
[[nodiscard]] std::optional<std::filesystem::path> find_ollama();
[[nodiscard]] std::optional<std::filesystem::path> find_ollama(const EnvLookup& env);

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

// The state shared by the manager and its setup thread.
struct SetupShared {
  explicit SetupShared(SetupConfig config);

  const SetupConfig config;

  mutable std::mutex status_mutex;
  SetupStatus status;

  std::mutex engine_mutex;
  std::optional<EngineProcess> engine_process;

  // The owner's cancel or the application's exit; wakes the run wherever it waits.
  StopRequest stop;
  std::atomic<bool> active{false};

  // Signalled whenever a run ends, so callers can wait for it.
  mutable std::mutex idle_mutex;
  mutable std::condition_variable idle_changed;

  [[nodiscard]] bool canceled() const { return stop.requested(); }
};

// Replaces phase and message and clears `error`; everything else is kept.
void set_phase(SetupShared& shared, Phase phase, std::string message);

// Whether the engine's server answers "/api/version" with a 2xx status.
[[nodiscard]] bool ollama_server_running(std::string_view address = engine_address);
// Whether the engine lists the model, whatever the status of the answer.
[[nodiscard]] bool model_present(std::string_view address = engine_address);

// Executable first; the server only when found; the model only when it runs.
[[nodiscard]] Detection detect(const SetupConfig& config);

// One setup run: detect, download the model when missing, confirm it. Writes
// the final status on success; returns the failure text otherwise.
[[nodiscard]] std::expected<void, std::string> run_setup(SetupShared& shared);

}  // namespace zelm::bootstrap
