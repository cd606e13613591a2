/*
 * Runs one engine setup: detect the engine, start its server if it does not answer, download the
 * model through the engine's streamed pull if it is not listed, then confirm that it is listed.
 * Each step sets phase and message in the shared status under status_mutex and writes notes to the
 * run's log. A cancel is checked before each next step. A failure comes back as a RunFailure for
 * the caller to record; only success writes the final status here.
 */
#include <algorithm>
#include <mutex>
#include <string>

#include "bootstrap/engine_client.hpp"
#include "bootstrap/progress.hpp"
#include "bootstrap/setup_internal.hpp"
#include "json/json.hpp"
#include "paths/paths.hpp"

namespace zelm::bootstrap {
namespace {

using Kind = RunFailure::Kind;
using Failure = std::unexpected<RunFailure>;

// How often a server setup started is asked again while it comes up; its
// exit and a cancel end the wait at once.
constexpr std::chrono::milliseconds start_retry{250};

Failure fail(Kind kind, std::string text = {}) { return Failure(RunFailure{kind, std::move(text)}); }
Failure canceled() { return fail(Kind::canceled); }

// The config's clock, when given, replaces the steady clock for download-speed readings only; the
// start deadline keeps the steady clock.
std::chrono::steady_clock::time_point now(const SetupShared& shared) {
  return shared.config.now ? shared.config.now() : std::chrono::steady_clock::now();
}

// "127.0.0.1:11434" of "http://127.0.0.1:11434": where the engine is to listen.
std::string host_of(std::string_view address) {
  // Only this exact prefix is removed; any other address passes through as it is.
  constexpr std::string_view scheme = "http://";
  if (address.starts_with(scheme)) address.remove_prefix(scheme.size());
  return std::string(address);
}

// Transport failures become download failures carrying the client's text or the HTTP status. A
// stopped stream returns whatever the line handler recorded, moved out of line_failure.
RunFailure stream_failure(const StreamFailure& f, RunFailure& line_failure) {
  switch (f.kind) {
    case StreamFailure::Kind::send:
      return {Kind::download, text::pull_failed + f.text};
    case StreamFailure::Kind::refused:
      return {Kind::download, text::pull_refused + status_text(f.status) + "."};
    case StreamFailure::Kind::read:
      return {Kind::download, text::progress_failed + f.text};
    case StreamFailure::Kind::canceled:
      return {Kind::canceled, {}};
    case StreamFailure::Kind::stopped:
      break;
  }
  return std::move(line_failure);
}

// Starts the engine's server (unless one setup started still runs) and
// waits until it answers, it exits, the run is canceled or the time is up.
std::expected<void, RunFailure> start_engine(SetupShared& shared, const std::filesystem::path& program,
                                             RunLog& log) {
  set_phase(shared, Phase::starting, text::starting);
  // A server that an earlier run started and that still runs is only waited on, not started a
  // second time.
  if (!shared.engine.running()) {
    // Passing the stop request as `wake` lets the engine's watcher wake the wait below when the
    // server exits.
    const auto pid = shared.engine.start({.program = program,
                                          .host = host_of(shared.config.engine_address),
                                          .output_fd = log.output_fd(),
                                          .wake = &shared.stop});
    if (!pid) {
      log.note("could not start the engine: " + pid.error());
      return fail(Kind::engine_start, text::start_failed + pid.error());
    }
    log.note("started " + paths::display(program) + " serve (pid " + std::to_string(*pid) + ")");
  }
  // The deadline uses the steady clock even when the config supplies its own clock.
  const auto deadline = std::chrono::steady_clock::now() + shared.config.engine_start_timeout;
  for (;;) {
    // An answer counts even from a server that is not ours, so it is asked first.
    if (ollama_server_running(shared.config.engine_address, &shared.stop)) {
      log.note("the engine answers");
      return {};
    }
    if (shared.canceled()) return canceled();
    // Once the server setup started has ended, waiting longer cannot help, so the run fails with
    // how it ended.
    if (const auto ended = shared.engine.ended()) {
      log.note("the engine " + *ended + " while starting");
      return fail(Kind::engine_start, text::start_ended(*ended));
    }
    const auto at = std::chrono::steady_clock::now();
    if (at >= deadline) {
      log.note("the engine did not answer in time");
      return fail(Kind::engine_start, text::start_timed_out(shared.config.engine_start_timeout));
    }
    // Sleeps until the next retry or the deadline, whichever comes first, and wakes earlier once
    // the started server is no longer running. The next pass then asks once more and reports the
    // exit.
    shared.stop.wait_until(std::min(at + start_retry, deadline), [&] { return !shared.engine.running(); });
  }
}

// Downloads the model through the engine, keeping the status up to date
// with each progress line, in the owner's words; the engine's own words go
// to the log, each phrase once.
std::expected<void, RunFailure> pull_model(SetupShared& shared, RunLog& log) {
  set_phase(shared, Phase::pulling, text::pulling);
  auto client = http_client(pull_timeout, shared.config.engine_address);
  if (!client) return fail(Kind::internal, client.error());

  // Asks for {"name": model_pull_name, "stream": true}, so the engine replies with progress as
  // separate lines.
  const std::string body = json::Ordered{{"name", model_pull_name}, {"stream", true}}.dump();
  // Filled by the line handler when the engine reports an error. stream_failure then turns it into
  // the returned failure.
  RunFailure line_failure;
  std::string last_phrase;
  DownloadRate rate;
  auto streamed = client->post_lines("/api/pull", body, shared.stop, [&](std::string_view line) {
    ProgressLine progress = read_progress_line(line);
    switch (progress.kind) {
      case ProgressLine::Kind::skip:
        return true;
      case ProgressLine::Kind::error:
        log.note("engine: error: " + progress.text);
        line_failure = {Kind::download, text::engine_error + progress.text};
        // Returning false ends the stream, after the failure has been recorded.
        return false;
      case ProgressLine::Kind::progress:
        break;
    }
    // A phrase is logged only when it differs from the line before, so a long run of one phrase
    // makes a single note.
    if (progress.text != last_phrase) {
      log.note("engine: " + progress.text);
      last_phrase = progress.text;
    }
    std::lock_guard lock(shared.status_mutex);
    SetupStatus& s = shared.status;
    // Lines without counts keep the previous byte counts; only the message changes on every line.
    s.message = progress_words(progress.text);
    if (progress.completed) s.downloaded_bytes = progress.completed;
    if (progress.total) s.total_bytes = progress.total;
    // The rate gets the last known total, not only this line's, so a line without a total does not
    // start a new piece, while a changed total does.
    if (progress.completed) rate.add(now(shared), *progress.completed, s.total_bytes);
    s.bytes_per_second = rate.bytes_per_second();
    s.seconds_left = rate.seconds_left();
    return true;
  });
  {
    // Speed and time left are cleared on every outcome, success or failure; the byte counts stay.
    std::lock_guard lock(shared.status_mutex);
    shared.status.bytes_per_second.reset();
    shared.status.seconds_left.reset();
  }
  if (!streamed) return std::unexpected(stream_failure(streamed.error(), line_failure));
  return {};
}

}  // namespace

std::expected<void, RunFailure> run_setup(SetupShared& shared, RunLog& log) {
  const std::string& address = shared.config.engine_address;
  StopRequest* const stop = &shared.stop;

  set_phase(shared, Phase::checking, text::checking);
  const Detection detection = detect(shared.config, stop);
  // A detection cut short by a cancel knows nothing; it is not shown.
  if (shared.canceled()) return canceled();
  {
    std::lock_guard lock(shared.status_mutex);
    // Written under the lock so that readers of the status never see half a detection.
    apply_detection(shared.status, detection, platform::this_system());
  }
  if (!detection.installed) {
    log.note("no engine executable found");
    return fail(Kind::engine_missing);
  }
  log.note("engine: " + paths::display(*detection.path));

  // Each question is asked afresh: the engine may have changed meanwhile.
  if (!ollama_server_running(address, stop)) {
    if (shared.canceled()) return canceled();
    // A failure of start_engine, a cancel included, is returned as it is.
    if (auto started = start_engine(shared, *detection.path, log); !started) return started;
    std::lock_guard lock(shared.status_mutex);
    // Set only after the wait has seen an answer.
    shared.status.ollama_running = true;
  }
  if (shared.canceled()) return canceled();

  if (!model_present(address, stop)) {
    if (shared.canceled()) return canceled();
    if (auto pulled = pull_model(shared, log); !pulled) return pulled;
  }
  if (shared.canceled()) return canceled();
  // Asked again even after a pull that succeeded: a stream that ended without an error does not
  // prove that the model is listed.
  if (!model_present(address, stop)) {
    if (shared.canceled()) return canceled();
    return fail(Kind::model_missing, text::still_missing);
  }

  {
    // One locked write of the whole ready state, clearing the byte counts and any earlier error
    // and code.
    std::lock_guard lock(shared.status_mutex);
    SetupStatus& s = shared.status;
    s.running = false;
    s.phase = Phase::ready;
    s.message = text::complete;
    s.downloaded_bytes.reset();
    s.total_bytes.reset();
    s.error.reset();
    s.code.reset();
    s.ollama_installed = s.ollama_running = s.model_installed = s.ready = true;
  }
  // The executable is looked up again after the run, outside the lock, for the path the status
  // shows.
  if (const auto path = shared.config.find_executable()) {
    std::lock_guard lock(shared.status_mutex);
    shared.status.ollama_path = paths::display(*path);
  }
  log.note("setup complete");
  return {};
}

}  // namespace zelm::bootstrap
