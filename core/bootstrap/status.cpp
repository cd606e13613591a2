#include <utility>

#include "bootstrap/setup_internal.hpp"
#include "paths/paths.hpp"

namespace zelm::bootstrap {
namespace {

template <typename T>
json::Ordered or_null(const std::optional<T>& value) {
  return value ? json::Ordered(*value) : json::Ordered(nullptr);
}

}  // namespace

std::string_view phase_name(Phase phase) {
  switch (phase) {
    case Phase::checking:
      return "checking";
    case Phase::required:
      return "required";
    case Phase::ready:
      return "ready";
    case Phase::starting:
      return "starting";
    case Phase::pulling:
      return "pulling";
    case Phase::error:
      return "error";
  }
  return "error";
}

json::Ordered to_json(const SetupStatus& s) {
  json::Ordered out = json::Ordered::object();
  out["running"] = s.running;
  out["phase"] = phase_name(s.phase);
  out["message"] = s.message;
  out["downloadedBytes"] = or_null(s.downloaded_bytes);
  out["totalBytes"] = or_null(s.total_bytes);
  out["error"] = or_null(s.error);
  out["ollamaInstalled"] = s.ollama_installed;
  out["ollamaRunning"] = s.ollama_running;
  out["modelInstalled"] = s.model_installed;
  out["ready"] = s.ready;
  out["ollamaPath"] = or_null(s.ollama_path);
  return out;
}

void apply_detection(SetupStatus& status, const Detection& d) {
  status.ollama_installed = d.installed;
  status.ollama_running = d.running;
  status.model_installed = d.model_present;
  status.ready = d.installed && d.running && d.model_present;
  status.ollama_path = d.path ? std::optional<std::string>(paths::display(*d.path)) : std::nullopt;
  if (!d.installed) {
    status.phase = Phase::required;
    status.message = text::not_installed;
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

void set_phase(SetupShared& shared, Phase phase, std::string message) {
  std::lock_guard lock(shared.status_mutex);
  shared.status.phase = phase;
  shared.status.message = std::move(message);
  shared.status.error.reset();
}

}  // namespace zelm::bootstrap
