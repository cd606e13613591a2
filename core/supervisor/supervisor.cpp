/*
 * Implements the supervisor's handle over its shared record: creating and launching, stopping or
 * pausing, resuming, waiting and status snapshots. Every state change goes through deliver, which
 * steps the machine under shared.mutex, notifies `changed` and tells the listener. The waits sleep
 * on that condition variable. A launch raises the sequence number so that older monitors stand
 * down, spawns the child and starts its monitor with the lock released. stop sends a shutdown line
 * through the worker's input, waits out the grace period, sends SIGKILL if the process is still
 * there, and then delivers stop_done.
 */
#include "supervisor/supervisor.hpp"

#include <signal.h>

#include <cstdint>
#include <mutex>
#include <utility>
#include <variant>

#include "error/try.hpp"
#include "paths/paths.hpp"
#include "platform/process.hpp"
#include "supervisor/launch.hpp"
#include "supervisor/limits.hpp"
#include "supervisor/monitor.hpp"
#include "supervisor/output.hpp"
#include "supervisor/record.hpp"
#include "supervisor/wait.hpp"

namespace zelm::supervisor {
namespace {

namespace sys = platform::sys;

// The worker is asked to stop only through this line on its standard input.
constexpr std::string_view shutdown_line = "shutdown\n";
// This is how long stop waits after SIGKILL for the record's pid to clear; stop_done is delivered
// after this wait either way.
constexpr std::uint64_t after_kill_ms = 2000;

// Keeps the refusal's kind and message. spawn calls this before create, so a refused spawn touches
// no data folder and uses no handle number.
std::expected<void, SpawnError> ask_gate(const Config& config) {
  auto decision = policy::evaluate_gate(config.policy, config.moment_override, config.idle_source);
  if (!decision) return std::unexpected(SpawnError{decision.error().kind, decision.error().message});
  return {};
}

WorkerView view_of(const Inner& inner) {
  return {inner.state,    inner.status_port, inner.status_token,
          inner.restarts, inner.last_error,  inner.attempts};
}

// The request to stop goes only through the worker's input; errors (the
// worker closed it already) are of no interest.
void write_shutdown(sys::UniqueFd& in) {
  (void)sys::write_all(in.get(), shutdown_line);
  // Closing the descriptor right after the line also gives the worker end of input.
  in.reset();
}

}  // namespace

std::string start_failed_text(std::string_view detail) {
  return "cannot start sidecar: " + std::string(detail);
}

// Policy refusals use the policy's own code; among launch failures only data_dir maps to
// "DATA_DIR", and every other one to "SPAWN_FAILED".
std::string_view code_of(const SpawnErrorKind& kind) {
  if (const auto* refusal = std::get_if<policy::RefusalKind>(&kind)) return policy::code_of(*refusal);
  return std::get<LaunchFailure>(kind) == LaunchFailure::data_dir ? "DATA_DIR" : "SPAWN_FAILED";
}

// Absent pid, last error and log path come out as JSON null.
json::Ordered ControlStatus::to_json() const {
  json::Ordered out = json::Ordered::object();
  out["id"] = id;
  out["state"] = std::string(status::lifecycle_name(state));
  out["restarts"] = restarts;
  out["attempts"] = attempts;
  out["pid"] = json::or_null(pid);
  out["lastError"] = json::or_null(last_error);
  out["logPath"] = json::or_null(log_path);
  return out;
}

// The machine sees the counters, the current request, whether a pid is recorded and whether the
// keeper holds the pause. The answer tells it to clear the last error, set it from answer.error,
// or leave it alone.
Answer deliver(Inner& inner, const Event& event, const Config& config) {
  Answer answer = step(inner.state, event, {inner.restarts, inner.request, inner.pid.has_value(), inner.held},
                       restart_rules(config));
  inner.state = answer.state;
  inner.restarts = answer.counters.restarts;
  inner.request = answer.counters.request;
  inner.held = answer.counters.held;
  if (answer.last_error == Answer::LastError::clear) inner.last_error.reset();
  if (answer.last_error == Answer::LastError::set) inner.last_error = answer.error;
  return answer;
}

// Waiters are woken before the listener is told. `entered` is true only when the state actually
// changed.
Answer deliver(Shared& shared, const Event& event, const Config& config) {
  const State before = shared.inner.state;
  Answer answer = deliver(shared.inner, event, config);
  shared.changed.notify_all();
  tell(shared, config, shared.inner.state != before, false);
  return answer;
}

void tell(const Shared& shared, const Config& config, bool entered, bool revoked) {
  if (!config.on_change) return;
  config.on_change({.id = shared.id,
                    .state = shared.inner.state,
                    .entered = entered,
                    .last_error = shared.inner.last_error,
                    .revoked = revoked});
}

Shared& shared_of(Supervisor& supervisor) { return *supervisor.shared_; }

// The record keeps its own copy of the handle, because tell reads only the Shared record.
Supervisor::Supervisor(Key, Config config, std::string id)
    : config_(std::move(config)), id_(std::move(id)), shared_(std::make_unique<Shared>()) {
  shared_->id = id_;
}

Supervisor::~Supervisor() = default;

namespace {

// A launch whose monitor could not be started: the process cannot be watched, so it is ended and reaped.
void abandon(Shared& shared, Child child) {
  {
    std::lock_guard lock(shared.mutex);
    sys::send_signal(child.pid, SIGKILL);
  }
  (void)sys::wait_for_exit(child.pid);
  std::lock_guard lock(shared.mutex);
  shared.inner.pid.reset();
  shared.inner.stdin.reset();
  shared.inner.status_port.reset();
  shared.inner.status_token.reset();
  sys::reap(child.pid);
  shared.changed.notify_all();
}

// Launches the first process of a new launch sequence and starts its monitor. Called with `lock` held;
// released once the process is launched, still held when the launch itself failed.
std::expected<void, std::string> launch_sequence(Supervisor& supervisor, std::unique_lock<std::mutex>& lock) {
  Shared& shared = shared_of(supervisor);
  // This launch takes the launch sequence over: a monitor still waiting out a restart delay, or not yet
  // aware of a pause or stop, ends without launching when it sees the number has moved on.
  const std::uint64_t sequence = ++shared.inner.sequence;
  auto launched = spawn_child(supervisor, shared.inner);
  // On this path the lock is still held, so the caller can deliver start_failed without taking it
  // again.
  if (!launched) return std::unexpected(start_failed_text(launched.error().message));
  shared.changed.notify_all();
  // The lock must be released here because abandon takes the same non-recursive mutex.
  lock.unlock();
  if (auto started = start_monitor(supervisor.shared_from_this(), *launched, sequence); !started) {
    abandon(shared, *launched);
    return std::unexpected(start_failed_text("cannot start monitor: " + started.error()));
  }
  return {};
}

}  // namespace

// hold and limits_stop count as ignored unless the machine set the last error, and then stop
// returns false. When the answer is not stop_process, the request is set to none and stop returns
// without waiting. Moving stdin out under the lock means only one caller can send the shutdown
// line.
bool stop(Supervisor& supervisor, const Event& event, std::uint64_t grace_ms) {
  Shared& shared = shared_of(supervisor);
  const bool for_limits = event.kind == Event::Kind::hold || event.kind == Event::Kind::limits_stop;
  Request request;
  std::optional<std::filesystem::path> log;
  {
    std::lock_guard lock(shared.mutex);
    const Answer answer = deliver(shared, event, supervisor.config());
    // The limits' events set the last error when they are carried out.
    if (for_limits && answer.last_error != Answer::LastError::set) return false;
    request = answer.counters.request;
    if (for_limits) log = shared.inner.log_file_path;
    if (answer.action == Answer::Action::stop_process) {
      sys::UniqueFd in = std::move(shared.inner.stdin);
      if (in.valid()) write_shutdown(in);
    } else {
      request = Request::none;
    }
  }
  // The log note is written only for the limits' events, after the lock is released.
  if (log) note_in_log(*log, request_note(event.kind), event.detail);
  if (request == Request::none) return true;
  // Waits for the record's pid to be cleared, up to grace_ms, before it escalates to SIGKILL.
  if (!supervisor.wait_for_pid_gone(grace_ms)) {
    {
      std::lock_guard lock(shared.mutex);
      // Only the worker's own id: a value that reads as 0 or negative is never signalled.
      if (shared.inner.pid) sys::send_signal(static_cast<pid_t>(*shared.inner.pid), SIGKILL);
    }
    (void)supervisor.wait_for_pid_gone(after_kill_ms);
  }
  std::lock_guard lock(shared.mutex);
  (void)deliver(shared, {.kind = Event::Kind::stop_done, .request = request}, supervisor.config());
  return true;
}

// Returns false without launching when the machine's answer is anything but launch.
std::expected<bool, SpawnError> start_again(Supervisor& supervisor, const Event& event) {
  Shared& shared = shared_of(supervisor);
  std::unique_lock lock(shared.mutex);
  if (deliver(shared, event, supervisor.config()).action != Answer::Action::launch) return false;
  if (auto launched = launch_sequence(supervisor, lock); !launched) {
    // The lock is released only when spawning succeeded and the monitor could not start, so it may
    // need to be taken again before delivering start_failed.
    if (!lock.owns_lock()) lock.lock();
    (void)deliver(shared, {.kind = Event::Kind::start_failed, .detail = launched.error()},
                  supervisor.config());
    return std::unexpected(SpawnError{LaunchFailure::spawn_failed, launched.error()});
  }
  return true;
}

std::expected<std::shared_ptr<Supervisor>, SpawnError> Supervisor::create(Config config) {
  if (auto layout = paths::ensure_layout(config.data_folder); !layout) {
    return std::unexpected(SpawnError{LaunchFailure::data_dir, paths::layout_failure_text(layout.error())});
  }
  // fetch_add returns the value before the increment, so the first supervisor created gets
  // "sidecar-1". A failed layout uses no number.
  const std::uint64_t number = NEXT_ID.fetch_add(1);
  return std::make_shared<Supervisor>(Key{}, std::move(config), "sidecar-" + std::to_string(number));
}

std::expected<std::shared_ptr<Supervisor>, SpawnError> Supervisor::spawn(Config config) {
  ZELM_TRY(ask_gate(config));
  auto supervisor = create(std::move(config));
  if (!supervisor) return supervisor;
  // launch_sequence releases this lock once the process has launched. On failure the lock is
  // released when it goes out of scope, no start_failed is delivered, and the new supervisor is
  // not returned.
  std::unique_lock lock((*supervisor)->shared_->mutex);
  if (auto launched = launch_sequence(**supervisor, lock); !launched) {
    return std::unexpected(SpawnError{LaunchFailure::spawn_failed, launched.error()});
  }
  return supervisor;
}

void Supervisor::kill(std::uint64_t grace_ms) { (void)stop(*this, {.kind = Event::Kind::stop}, grace_ms); }

void Supervisor::pause(std::uint64_t grace_ms) { (void)stop(*this, {.kind = Event::Kind::pause}, grace_ms); }

// When the gate refuses, refused is delivered with its message. Otherwise start_again's true or
// false is dropped, so a resume that the machine ignores still returns success.
std::expected<void, SpawnError> Supervisor::resume() {
  if (auto allowed = ask_gate(config_); !allowed) {
    std::lock_guard lock(shared_->mutex);
    (void)deliver(*shared_, {.kind = Event::Kind::refused, .detail = allowed.error().message}, config_);
    return std::unexpected(allowed.error());
  }
  if (auto started = start_again(*this, {.kind = Event::Kind::resume}); !started)
    return std::unexpected(started.error());
  return {};
}

// A policy refusal other than policy_disabled delivers wait and returns success. policy_disabled,
// or an error that is not a policy refusal, delivers refused and returns the error.
std::expected<void, SpawnError> Supervisor::resume_or_wait() {
  auto allowed = ask_gate(config_);
  if (!allowed) {
    const auto* refusal = std::get_if<policy::RefusalKind>(&allowed.error().kind);
    const bool waits = refusal && *refusal != policy::RefusalKind::policy_disabled;
    std::lock_guard lock(shared_->mutex);
    (void)deliver(
        *shared_,
        {.kind = waits ? Event::Kind::wait : Event::Kind::refused, .detail = allowed.error().message},
        config_);
    if (waits) return {};
    return std::unexpected(allowed.error());
  }
  ZELM_TRY(start_again(*this, {.kind = Event::Kind::resume}));
  return {};
}

// The deadline is fixed once, and the pid is checked again after every wake-up, so notifications
// about other changes do not end the wait early. With ms of 0 and a pid recorded, the result is
// false.
bool Supervisor::wait_for_pid_gone(std::uint64_t ms) {
  const auto deadline = deadline_after(ms);
  std::unique_lock lock(shared_->mutex);
  while (shared_->inner.pid) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    shared_->changed.wait_until(lock, deadline);
  }
  return true;
}

bool Supervisor::wait_until(const std::function<bool(const WorkerView&)>& done,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mutex);
  // The predicate runs under the lock on a fresh view after each notification; at timeout, its
  // last result is returned.
  return shared_->changed.wait_for(lock, timeout, [&] { return done(view_of(shared_->inner)); });
}

ControlStatus Supervisor::control_status() const {
  std::lock_guard lock(shared_->mutex);
  ControlStatus status;
  status.id = id_;
  status.state = shared_->inner.state;
  status.restarts = shared_->inner.restarts;
  status.attempts = shared_->inner.attempts;
  status.pid = shared_->inner.pid;
  status.last_error = shared_->inner.last_error;
  // The log path appears only once one is recorded, and in the form paths::display gives.
  if (shared_->inner.log_file_path) status.log_path = paths::display(*shared_->inner.log_file_path);
  return status;
}

WorkerView Supervisor::worker_view() const {
  std::lock_guard lock(shared_->mutex);
  return view_of(shared_->inner);
}

}  // namespace zelm::supervisor
