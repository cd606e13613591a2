#pragma once

// Inside engine setup: the owner-facing texts and codes, detection, the engine server setup starts, the
// run's log, the state the manager shares with its setup thread, and the run itself. For the module and
// its tests; the shell uses bootstrap.hpp.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "bootstrap/bootstrap.hpp"
#include "bootstrap/replies.hpp"
#include "bootstrap/stop_request.hpp"
#include "platform/platform.hpp"
#include "platform/sys.hpp"

namespace zelm::bootstrap {

// --- Owner-facing texts -----------------------------------------------------

namespace text {
inline constexpr const char* checking = "Checking for Ollama\u2026";
inline constexpr const char* canceling = "Canceling setup\u2026";
inline constexpr const char* already_running = "Setup is already running.";
inline constexpr const char* thread_failed = "Could not start the setup thread: ";
inline constexpr const char* not_running =
    "Ollama is installed but not running. Finish setup to start it and get the LFM3 model.";
inline constexpr const char* model_missing =
    "Ollama is ready, but the LFM3 model is missing. Finish setup to download it.";
inline constexpr const char* all_ready = "Ollama and the LFM3 model are ready on this computer.";
inline constexpr const char* starting = "Starting the local Ollama server\u2026";
inline constexpr const char* pulling = "Downloading the LFM3 model\u2026";
inline constexpr const char* complete = "Setup complete. Ollama and the LFM3 model are ready.";
inline constexpr const char* canceled = "Setup canceled. Choose Set up automatically to start again.";
inline constexpr const char* failed = "Setup did not finish. Choose Set up automatically to try again.";
inline constexpr const char* start_failed = "Could not start Ollama: ";
inline constexpr const char* client_failed = "Could not create the setup network client: ";
inline constexpr const char* pull_failed = "Could not ask Ollama to download LFM3: ";
inline constexpr const char* pull_refused = "Ollama refused the model download with HTTP ";
inline constexpr const char* progress_failed = "Could not read Ollama download progress: ";
inline constexpr const char* engine_error = "Ollama could not download the model: ";
inline constexpr const char* still_missing = "Ollama finished but the LFM3 model is still missing.";
// "Ollama exited (code 1) while starting."
[[nodiscard]] std::string start_ended(std::string_view how);
// "Ollama was started but did not answer within 30 seconds."
[[nodiscard]] std::string start_timed_out(std::chrono::milliseconds timeout);
}  // namespace text

// What the owner does to install the engine on this kind of system: the
// status message, and the one command that does it where there is one.
struct InstallAdvice {
  const char* message;
  const char* command;  // nullptr: no single command
};
[[nodiscard]] InstallAdvice install_advice(platform::System system);

// --- Why a run ended without the model ready ------------------------------

struct RunFailure {
  enum class Kind {
    canceled,        // the owner canceled, or the application is ending
    engine_missing,  // no engine executable: the owner installs it (not a failure of the run)
    engine_start,    // the engine was found but its server could not be started
    download,        // the model download could not be asked for, or failed
    model_missing,   // the download ended but the engine does not list the model
    internal,        // setup itself broke (no network client, an unexpected exception)
  };
  Kind kind = Kind::internal;
  std::string text;  // the reason, for `error`; empty for canceled and engine_missing

  bool operator==(const RunFailure&) const = default;
};

// The status's `code` for a failure: "ENGINE_MISSING", "ENGINE_START",
// "DOWNLOAD", "MODEL_MISSING", "SETUP"; nothing for a cancel.
[[nodiscard]] std::optional<std::string> failure_code(RunFailure::Kind kind);

// Writes how a run ended without the model ready: a cancel is phase
// "canceled" with the progress gone; a missing engine is phase "required"
// with the install advice; anything else is phase "error" with the reason in
// `error` and what to do in `message`. `running` becomes false and the speed
// is cleared; flags and path stay.
void end_run(SetupStatus& status, const RunFailure& failure, platform::System system);

// --- Detection --------------------------------------------------------------

// Looks up an environment variable; nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The engine executable: the install folders named by LOCALAPPDATA,
// ProgramFiles and ProgramFiles(x86), then every folder of PATH. Only
// regular files count (after following links).
[[nodiscard]] std::optional<std::filesystem::path> find_ollama();
[[nodiscard]] std::optional<std::filesystem::path> find_ollama(const EnvLookup& env);

// Where the engine listens when the owner's OLLAMA_HOST (the engine's own setting) names a port from 1 to
// 65535 on this computer ("[http://]127.0.0.1:<port>", also with localhost or 0.0.0.0), as
// "http://127.0.0.1:<port>"; otherwise the fixed address.
[[nodiscard]] std::string engine_address_from(const EnvLookup& env);

// What one detection found.
struct Detection {
  std::optional<std::filesystem::path> path;
  bool installed = false;
  bool running = false;
  bool model_present = false;
};

// Writes a detection into the status: the three flags, `ready`, the path,
// phase and message, and the install advice when the engine is missing.
// `running`, `error`, the byte counts and the log stay as they are.
void apply_detection(SetupStatus& status, const Detection& detection, platform::System system);

// Whether the engine's server answers "/api/version" with a 2xx status; a
// stop request ends the question at once with no.
[[nodiscard]] bool ollama_server_running(std::string_view address = engine_address,
                                         StopRequest* stop = nullptr);
// Whether the engine lists the model, whatever the status of the answer.
[[nodiscard]] bool model_present(std::string_view address = engine_address, StopRequest* stop = nullptr);

// Executable first; the server only when found; the model only when it runs.
[[nodiscard]] Detection detect(const SetupConfig& config, StopRequest* stop = nullptr);

// --- The run's log ----------------------------------------------------------

// logs/setup-<unix ms>.log in the data folder, owner-only: the steps of one
// run, the engine's own words as it reported progress, and the output of an
// engine server the run started. Without a folder (or when the file cannot
// be made) notes go nowhere and an engine's output to /dev/null.
class RunLog {
 public:
  [[nodiscard]] static RunLog open(const std::filesystem::path& data_folder);

  // Appends one line, written whole.
  void note(std::string_view line);
  // Where an engine started by the run writes its output.
  [[nodiscard]] int output_fd() const { return fd_.get(); }
  [[nodiscard]] const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  RunLog(platform::sys::UniqueFd fd, std::optional<std::filesystem::path> path)
      : fd_(std::move(fd)), path_(std::move(path)) {}
  platform::sys::UniqueFd fd_;
  std::optional<std::filesystem::path> path_;
};

// --- The engine server setup starts ----------------------------------------

// At most one engine server that setup started, watched by a thread that
// blocks until it exits, records how, reaps it and wakes the run. Ended by
// `stop` (the application's exit), after which nothing starts again.
class OwnedEngine {
 public:
  struct Start {
    std::filesystem::path program;
    std::string host;    // "127.0.0.1:<port>", where the server is to listen
    int output_fd = -1;  // its standard output and error; /dev/null when -1
    StopRequest* wake = nullptr;
  };

  OwnedEngine() = default;
  OwnedEngine(const OwnedEngine&) = delete;
  OwnedEngine& operator=(const OwnedEngine&) = delete;
  ~OwnedEngine() { stop(); }

  // Starts "<program> serve" with our environment and OLLAMA_HOST set to the
  // host. The process id, or the system's text.
  [[nodiscard]] std::expected<pid_t, std::string> start(const Start& start);
  // A server setup started is running (not yet seen to exit).
  [[nodiscard]] bool running() const;
  // How the last one ended ("exited (code 1)"), once it has.
  [[nodiscard]] std::optional<std::string> ended() const;
  // Kills the running server, waits until it is reaped, and refuses later starts.
  void stop();

 private:
  mutable std::mutex mutex_;
  std::condition_variable gone_;
  std::optional<pid_t> pid_;
  std::optional<std::string> ended_;
  bool closed_ = false;
  std::thread watcher_;
};

// --- Shared state and the run -----------------------------------------------

// The state shared by the manager and its setup thread.
struct SetupShared {
  explicit SetupShared(SetupConfig config);

  const SetupConfig config;

  mutable std::mutex status_mutex;
  SetupStatus status;

  // The owner's cancel or the application's exit; wakes the run wherever it waits.
  StopRequest stop;
  // After `stop`: ended first, so its watcher never wakes a request that is gone.
  OwnedEngine engine;

  std::atomic<bool> active{false};

  // Signalled whenever a run ends, so callers can wait for it.
  mutable std::mutex idle_mutex;
  mutable std::condition_variable idle_changed;

  [[nodiscard]] bool canceled() const { return stop.requested(); }
};

// Replaces phase and message and clears `error`; everything else is kept.
void set_phase(SetupShared& shared, Phase phase, std::string message);

// One setup run: detect, start the engine's server when it does not answer,
// download the model when missing, confirm it. Writes the final status on
// success; returns why it ended otherwise.
[[nodiscard]] std::expected<void, RunFailure> run_setup(SetupShared& shared, RunLog& log);

}  // namespace zelm::bootstrap
