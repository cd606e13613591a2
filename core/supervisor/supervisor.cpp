#include "supervisor/supervisor.hpp"

#include <signal.h>

#include <cstdint>
#include <utility>

#include "paths/paths.hpp"
#include "platform/process.hpp"
#include "supervisor/launch.hpp"
#include "supervisor/limits.hpp"
#include "supervisor/monitor.hpp"
#include "supervisor/wait.hpp"

namespace zelm::supervisor {
namespace {

namespace sys = platform::sys;

constexpr std::string_view shutdown_line = "shutdown\n";
constexpr std::uint64_t after_kill_ms = 2000;

SpawnError refusal_error(const policy::Refusal& refusal) {
  switch (refusal.kind) {
    case policy::RefusalKind::policy_disabled:
      return {SpawnErrorKind::policy_disabled, refusal.message};
    case policy::RefusalKind::outside_active_hours:
      return {SpawnErrorKind::outside_active_hours, refusal.message};
    case policy::RefusalKind::not_idle:
      return {SpawnErrorKind::not_idle, refusal.message};
  }
  return {SpawnErrorKind::policy_disabled, refusal.message};
}

std::expected<void, SpawnError> ask_gate(const Config& config) {
  auto decision = policy::evaluate_gate(config.policy, config.moment_override, config.idle_source);
  if (!decision) return std::unexpected(refusal_error(decision.error()));
  return {};
}

std::string start_failed_text(std::string_view error) {
  return "cannot start sidecar: " + std::string(error);
}

// The request to stop goes only through the worker's input; errors (the
// worker closed it already) are of no interest.
void write_shutdown(sys::UniqueFd& in) {
  (void)sys::write_all(in.get(), shutdown_line);
  in.reset();
}

// A launch whose monitor could not be started: the process cannot be
// watched, so it is ended and reaped here. The caller holds no lock.
void abandon_launch(Supervisor& s, Child child) {
  {
    std::lock_guard lock(s.mutex);
    sys::send_signal(child.pid, SIGKILL);
  }
  (void)sys::wait_for_exit(child.pid);
  std::lock_guard lock(s.mutex);
  s.inner.pid.reset();
  s.inner.stdin.reset();
  s.inner.status_port.reset();
  s.inner.status_token.reset();
  sys::reap(child.pid);
  s.changed.notify_all();
}

}  // namespace

std::string_view state_name(State state) {
  switch (state) {
    case State::starting:
      return "STARTING";
    case State::running:
      return "RUNNING";
    case State::paused:
      return "PAUSED";
    case State::down:
      return "DOWN";
    case State::error:
      return "ERROR";
  }
  return "ERROR";
}

std::string_view SpawnError::code() const {
  switch (kind) {
    case SpawnErrorKind::policy_disabled:
      return "POLICY_DISABLED";
    case SpawnErrorKind::outside_active_hours:
      return "OUTSIDE_ACTIVE_HOURS";
    case SpawnErrorKind::not_idle:
      return "NOT_IDLE";
    case SpawnErrorKind::data_dir:
      return "DATA_DIR";
    case SpawnErrorKind::spawn_failed:
      return "SPAWN_FAILED";
  }
  return "SPAWN_FAILED";
}

json::Ordered ControlStatus::to_json() const {
  json::Ordered out = json::Ordered::object();
  out["id"] = id;
  out["state"] = std::string(state_name(state));
  out["restarts"] = restarts;
  out["attempts"] = attempts;
  out["pid"] = pid ? json::Ordered(*pid) : json::Ordered(nullptr);
  out["lastError"] = last_error ? json::Ordered(*last_error) : json::Ordered(nullptr);
  out["logPath"] = log_path ? json::Ordered(*log_path) : json::Ordered(nullptr);
  return out;
}

Supervisor::Supervisor(Key, Config config, std::string id) : config_(std::move(config)), id_(std::move(id)) {}

std::expected<std::shared_ptr<Supervisor>, SpawnError> Supervisor::create(Config config) {
  if (auto layout = paths::ensure_layout(config.data_folder); !layout) {
    return std::unexpected(
        SpawnError{SpawnErrorKind::data_dir, "cannot create data dir: " + layout.error().text});
  }
  const std::uint64_t number = NEXT_ID.fetch_add(1);
  return std::make_shared<Supervisor>(Key{}, std::move(config), "sidecar-" + std::to_string(number));
}

std::expected<std::shared_ptr<Supervisor>, SpawnError> Supervisor::spawn(Config config) {
  if (auto allowed = ask_gate(config); !allowed) return std::unexpected(allowed.error());
  auto created = create(std::move(config));
  if (!created) return std::unexpected(created.error());
  auto supervisor = std::move(*created);

  std::uint64_t sequence;
  Child child;
  {
    std::lock_guard lock(supervisor->mutex);
    sequence = ++supervisor->inner.sequence;
    auto launched = spawn_child(*supervisor, supervisor->inner);
    if (!launched) {
      return std::unexpected(
          SpawnError{SpawnErrorKind::spawn_failed, start_failed_text(launched.error().text)});
    }
    child = *launched;
  }
  if (auto started = start_monitor(supervisor, child, sequence); !started) {
    abandon_launch(*supervisor, child);
    return std::unexpected(SpawnError{SpawnErrorKind::spawn_failed,
                                      start_failed_text("cannot start monitor: " + started.error())});
  }
  return supervisor;
}

void Supervisor::kill(std::uint64_t grace_ms) { (void)stop(Request::stop, grace_ms, Origin::owner); }

void Supervisor::pause(std::uint64_t grace_ms) { (void)stop(Request::pause, grace_ms, Origin::owner); }

bool Supervisor::stop(Request request, std::uint64_t grace_ms, Origin origin, std::string_view reason) {
  const State settled = request == Request::stop ? State::down : State::paused;
  std::optional<std::filesystem::path> log;
  bool settled_at_once = false;
  {
    std::lock_guard lock(mutex);
    if (origin == Origin::limits) {
      // The owner's own pause or stop is never undone by the limits.
      if (inner.request != Request::none && !inner.held) return false;
      inner.last_error = request == Request::pause ? waiting_text(reason) : std::string(reason);
      log = inner.log_file_path;
    } else if (inner.held) {
      // The owner takes over: the keeper no longer waits for anything.
      inner.last_error.reset();
    }
    inner.held = origin == Origin::limits && request == Request::pause;
    inner.request = request;
    settled_at_once = request == Request::pause && !inner.pid;
    if (settled_at_once) {
      inner.state = State::paused;
    } else {
      sys::UniqueFd in = std::move(inner.stdin);
      if (in.valid()) write_shutdown(in);
    }
    changed.notify_all();
  }
  if (log) note_in_log(*log, request == Request::pause ? limits_note::paused : limits_note::stopped, reason);
  if (settled_at_once) return true;
  if (!wait_for_pid_gone(grace_ms)) {
    {
      std::lock_guard lock(mutex);
      // Only the worker's own id: a value that reads as 0 or negative is
      // never signalled.
      if (inner.pid) sys::send_signal(static_cast<pid_t>(*inner.pid), SIGKILL);
    }
    (void)wait_for_pid_gone(after_kill_ms);
  }
  std::lock_guard lock(mutex);
  if (!inner.pid) inner.state = settled;
  changed.notify_all();
  return true;
}

std::expected<void, SpawnError> Supervisor::resume() {
  if (auto allowed = ask_gate(config_); !allowed) {
    std::lock_guard lock(mutex);
    inner.last_error = allowed.error().message;
    changed.notify_all();
    return std::unexpected(allowed.error());
  }
  if (auto launched = launch_again(Origin::owner); !launched) return std::unexpected(launched.error());
  return {};
}

std::expected<bool, SpawnError> Supervisor::launch_again(Origin origin) {
  std::uint64_t sequence;
  Child child;
  {
    std::lock_guard lock(mutex);
    // The owner has paused, stopped or resumed it since the keeper looked.
    if (origin == Origin::limits && !inner.held) return false;
    inner.held = false;
    inner.request = Request::none;
    // A worker still shutting down is watched by its monitor as usual.
    if (inner.pid) return false;
    inner.restarts = 0;
    inner.last_error.reset();
    inner.state = State::starting;
    // This resume takes the launch sequence over: a monitor still waiting
    // out a restart delay, or not yet aware of a pause or stop, ends
    // without launching when it sees the number has moved on.
    sequence = ++inner.sequence;
    auto launched = spawn_child(*this, inner);
    if (!launched) {
      const std::string message = start_failed_text(launched.error().text);
      inner.state = State::error;
      inner.last_error = message;
      changed.notify_all();
      return std::unexpected(SpawnError{SpawnErrorKind::spawn_failed, message});
    }
    child = *launched;
    changed.notify_all();
  }
  if (auto started = start_monitor(shared_from_this(), child, sequence); !started) {
    abandon_launch(*this, child);
    const std::string message = start_failed_text("cannot start monitor: " + started.error());
    std::lock_guard lock(mutex);
    inner.state = State::error;
    inner.last_error = message;
    changed.notify_all();
    return std::unexpected(SpawnError{SpawnErrorKind::spawn_failed, message});
  }
  return true;
}

bool Supervisor::wait_for_pid_gone(std::uint64_t ms) {
  const auto deadline = deadline_after(ms);
  std::unique_lock lock(mutex);
  while (inner.pid) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    changed.wait_until(lock, deadline);
  }
  return true;
}

ControlStatus Supervisor::control_status() const {
  std::lock_guard lock(mutex);
  ControlStatus status;
  status.id = id_;
  status.state = inner.state;
  status.restarts = inner.restarts;
  status.attempts = inner.attempts;
  status.pid = inner.pid;
  status.last_error = inner.last_error;
  if (inner.log_file_path) status.log_path = paths::display(*inner.log_file_path);
  return status;
}

WorkerView Supervisor::worker_view() const {
  std::lock_guard lock(mutex);
  return {inner.state, inner.status_port, inner.status_token, inner.restarts, inner.last_error};
}

}  // namespace zelm::supervisor
