#include <mutex>
#include <string>

#include "bootstrap/engine_client.hpp"
#include "bootstrap/setup_internal.hpp"
#include "json/json.hpp"
#include "paths/paths.hpp"
#include "text/text.hpp"

namespace zelm::bootstrap {
namespace {

using Failure = std::unexpected<std::string>;

Failure fail(std::string text) { return Failure(std::move(text)); }

std::string stream_failure_text(const StreamFailure& f, std::string& line_failure) {
  switch (f.kind) {
    case StreamFailure::Kind::send:
      return text::pull_failed + f.text;
    case StreamFailure::Kind::refused:
      return text::pull_refused + status_text(f.status) + ".";
    case StreamFailure::Kind::read:
      return text::progress_failed + f.text;
    case StreamFailure::Kind::canceled:
      return text::canceled;
    case StreamFailure::Kind::stopped:
      break;
  }
  return std::move(line_failure);
}

// Downloads the model through the engine, keeping the status up to date
// with each progress line.
std::expected<void, std::string> pull_model(SetupShared& shared) {
  set_phase(shared, Phase::pulling, text::pulling);
  auto client = http_client(pull_timeout, shared.config.engine_address);
  if (!client) return fail(client.error());

  const std::string body = json::Ordered{{"name", model_pull_name}, {"stream", true}}.dump();
  std::string line_failure;
  auto streamed = client->post_lines("/api/pull", body, shared.stop, [&](std::string_view line) {
    ProgressLine progress = read_progress_line(line);
    switch (progress.kind) {
      case ProgressLine::Kind::skip:
        return true;
      case ProgressLine::Kind::error:
        line_failure = text::engine_error + progress.text;
        return false;
      case ProgressLine::Kind::progress:
        break;
    }
    std::lock_guard lock(shared.status_mutex);
    shared.status.message = progress.text + text::ellipsis;
    if (progress.completed) shared.status.downloaded_bytes = progress.completed;
    if (progress.total) shared.status.total_bytes = progress.total;
    return true;
  });
  if (!streamed) return fail(stream_failure_text(streamed.error(), line_failure));
  return {};
}

}  // namespace

ProgressLine read_progress_line(std::string_view line) {
  line = zelm::text::trim_white_space(line);
  if (line.empty()) return {};
  const auto parsed = json::parse_strict(line);
  if (!parsed) return {};
  ProgressLine out{ProgressLine::Kind::progress, text::pulling_status, {}, {}};
  if (!parsed->is_object()) return out;
  if (const auto error = parsed->find("error"); error != parsed->end() && error->is_string()) {
    return {ProgressLine::Kind::error, error->get<std::string>(), {}, {}};
  }
  if (const auto status = parsed->find("status"); status != parsed->end() && status->is_string()) {
    out.text = status->get<std::string>();
  }
  if (const auto completed = parsed->find("completed"); completed != parsed->end()) {
    out.completed = json::as_u64(*completed);
  }
  if (const auto total = parsed->find("total"); total != parsed->end()) out.total = json::as_u64(*total);
  return out;
}

std::expected<void, std::string> run_setup(SetupShared& shared) {
  const std::string& address = shared.config.engine_address;

  set_phase(shared, Phase::checking, text::checking);
  const Detection detection = detect(shared.config);
  {
    std::lock_guard lock(shared.status_mutex);
    apply_detection(shared.status, detection);
  }
  if (shared.canceled()) return fail(text::canceled);
  if (!detection.installed) return fail(text::windows_only_install);

  // Each question is asked afresh: the engine may have changed meanwhile.
  if (!ollama_server_running(address)) {
    set_phase(shared, Phase::starting, text::starting);
    return fail(text::windows_only);
  }
  if (shared.canceled()) return fail(text::canceled);

  if (!model_present(address)) {
    if (auto pulled = pull_model(shared); !pulled) return pulled;
  }
  if (shared.canceled()) return fail(text::canceled);
  if (!model_present(address)) return fail(text::still_missing);

  {
    std::lock_guard lock(shared.status_mutex);
    SetupStatus& s = shared.status;
    s.running = false;
    s.phase = Phase::ready;
    s.message = text::complete;
    s.downloaded_bytes.reset();
    s.total_bytes.reset();
    s.error.reset();
    s.ollama_installed = s.ollama_running = s.model_installed = s.ready = true;
  }
  if (const auto path = shared.config.find_executable()) {
    std::lock_guard lock(shared.status_mutex);
    shared.status.ollama_path = paths::display(*path);
  }
  return {};
}

}  // namespace zelm::bootstrap
