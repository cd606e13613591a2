/*
 * Builds the setup status that is shown as JSON. It turns a detection result, or the way a run
 * ended, into a phase, a message, an error code and optional install advice, and writes the status
 * out in a fixed key order. Both apply_detection and end_run clear code and install_command before
 * setting them, so an old code never survives. Both send the missing-engine case through
 * ask_for_install. Only set_phase takes the shared status mutex; the other functions change a
 * SetupStatus the caller passes in and leave any locking to that caller.
 */
#include <utility>

#include "bootstrap/setup_internal.hpp"
#include "paths/paths.hpp"
#include "text/names.hpp"

namespace zelm::bootstrap {
namespace {

// One constant is shared by ask_for_install and failure_code, so detection and a failed run report
// the same code for a missing engine.
constexpr const char* engine_missing_code = "ENGINE_MISSING";

// The engine is missing and setup cannot install it: the owner is asked to.
void ask_for_install(SetupStatus& status, platform::System system) {
  const InstallAdvice advice = install_advice(system);
  status.phase = Phase::required;
  status.message = advice.message;
  status.code = engine_missing_code;
  // A null command in the advice, as on macOS, leaves install_command empty, and to_json then
  // writes it as null.
  status.install_command =
      advice.command ? std::optional<std::string>(advice.command) : std::optional<std::string>();
}

}  // namespace

std::string text::start_ended(std::string_view how) {
  return "Ollama " + std::string(how) + " while starting.";
}

std::string text::start_timed_out(std::chrono::milliseconds timeout) {
  // duration_cast truncates toward zero, so 1500 ms reads as "1 second" and 999 ms reads as "0
  // seconds".
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  // Only exactly one second takes the singular; 0 and 30 both take "seconds".
  return "Ollama was started but did not answer within " + std::to_string(seconds) +
         (seconds == 1 ? " second." : " seconds.");
}

InstallAdvice install_advice(platform::System system) {
  switch (system) {
    case platform::System::gnu_linux:
      return {"Ollama is not installed. Install it with the command below, then choose Check again.",
              "curl -fsSL https://ollama.com/install.sh | sh"};
    case platform::System::macos:
      return {
          "Ollama is not installed. Download it from https://ollama.com/download, then choose Check again.",
          nullptr};
  }
  // This line is reached only for a System value the switch does not list, and it gives no
  // command.
  return {"Ollama is not installed. Install it, then choose Check again.", nullptr};
}

constexpr zelm::text::Named<Phase> phase_names[] = {
    {Phase::checking, "checking"}, {Phase::required, "required"}, {Phase::ready, "ready"},
    {Phase::starting, "starting"}, {Phase::pulling, "pulling"},   {Phase::error, "error"},
    {Phase::canceled, "canceled"}};

// Looks the phase up in phase_names, which holds one entry for each Phase.
std::string_view phase_name(Phase phase) { return zelm::text::name_of(phase_names, phase); }

// Keys are written in this fixed order because json::Ordered keeps insertion order. An empty
// optional becomes null through or_null, so every key is present even on a default status.
json::Ordered to_json(const SetupStatus& s) {
  json::Ordered out = json::Ordered::object();
  out["running"] = s.running;
  out["phase"] = phase_name(s.phase);
  out["message"] = s.message;
  out["downloadedBytes"] = json::or_null(s.downloaded_bytes);
  out["totalBytes"] = json::or_null(s.total_bytes);
  out["error"] = json::or_null(s.error);
  out["ollamaInstalled"] = s.ollama_installed;
  out["ollamaRunning"] = s.ollama_running;
  out["modelInstalled"] = s.model_installed;
  out["ready"] = s.ready;
  out["ollamaPath"] = json::or_null(s.ollama_path);
  out["code"] = json::or_null(s.code);
  out["installCommand"] = json::or_null(s.install_command);
  out["bytesPerSecond"] = json::or_null(s.bytes_per_second);
  out["secondsLeft"] = json::or_null(s.seconds_left);
  out["logPath"] = json::or_null(s.log_path);
  return out;
}

std::optional<std::string> failure_code(RunFailure::Kind kind) {
  switch (kind) {
    case RunFailure::Kind::canceled:
      // A cancel carries no code, so the JSON shows null.
      return std::nullopt;
    case RunFailure::Kind::engine_missing:
      return engine_missing_code;
    case RunFailure::Kind::engine_start:
      return "ENGINE_START";
    case RunFailure::Kind::download:
      return "DOWNLOAD";
    case RunFailure::Kind::model_missing:
      return "MODEL_MISSING";
    case RunFailure::Kind::internal:
      return "SETUP";
  }
  // Reached only for a Kind value outside the listed cases.
  return "SETUP";
}

void apply_detection(SetupStatus& status, const Detection& d, platform::System system) {
  status.ollama_installed = d.installed;
  status.ollama_running = d.running;
  status.model_installed = d.model_present;
  // The status is ready only when all three hold. The path below is set from the detection whether
  // or not the others do.
  status.ready = d.installed && d.running && d.model_present;
  status.ollama_path = d.path ? std::optional<std::string>(paths::display(*d.path)) : std::nullopt;
  // Both fields are cleared first, so only the not-installed branch can set them again.
  status.code.reset();
  status.install_command.reset();
  // The first missing piece decides the phase. For example, installed and not running but with the
  // model present reports "not running".
  if (!d.installed) {
    ask_for_install(status, system);
  } else if (!d.running) {
    status.phase = Phase::required;
    status.message = text::not_running;
  } else if (!d.model_present) {
    status.phase = Phase::required;
    status.message = text::model_missing;
  } else {
    status.phase = Phase::ready;
    status.message = text::all_ready;
  }
}

void end_run(SetupStatus& status, const RunFailure& failure, platform::System system) {
  // Every ending stops the run and drops the rate and time estimates. Byte counts are kept unless
  // the run was canceled.
  status.running = false;
  status.bytes_per_second.reset();
  status.seconds_left.reset();
  // The code is set before the switch. For engine_missing, ask_for_install writes the same code
  // again.
  status.code = failure_code(failure.kind);
  status.install_command.reset();
  status.error.reset();
  switch (failure.kind) {
    case RunFailure::Kind::canceled:
      status.phase = Phase::canceled;
      status.message = text::canceled;
      // Only a cancel clears the byte counts; failures keep them so the last progress stays
      // visible.
      status.downloaded_bytes.reset();
      status.total_bytes.reset();
      return;
    case RunFailure::Kind::engine_missing:
      ask_for_install(status, system);
      return;
    case RunFailure::Kind::engine_start:
    case RunFailure::Kind::download:
    case RunFailure::Kind::model_missing:
    case RunFailure::Kind::internal:
      break;
  }
  // The failure's own text goes to error, while message stays the generic "failed" text.
  status.phase = Phase::error;
  status.message = text::failed;
  status.error = failure.text;
}

void set_phase(SetupShared& shared, Phase phase, std::string message) {
  // The status is changed under status_mutex. The error is reset so a new phase does not show the
  // reason of an earlier failure; all other fields are left alone.
  std::lock_guard lock(shared.status_mutex);
  shared.status.phase = phase;
  shared.status.message = std::move(message);
  shared.status.error.reset();
}

}  // namespace zelm::bootstrap
