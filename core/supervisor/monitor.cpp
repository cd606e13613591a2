#include "supervisor/monitor.hpp"

#include <chrono>
#include <limits>
#include <mutex>
#include <utility>

#include "platform/process.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/threads.hpp"
#include "supervisor/wait.hpp"

namespace zelm::supervisor {
namespace {

// The exit status in decimal, or "unknown" for a signal or a failed wait.
std::string exit_code_text(const platform::sys::ExitWait& exit) {
  if (exit.exited) return std::to_string(exit.status);
  return "unknown";
}

}  // namespace

std::uint64_t restart_delay_ms(std::uint64_t base_ms, std::uint64_t max_ms, std::uint32_t restart) {
  const std::uint32_t doublings = restart == 0 ? 0 : std::min<std::uint32_t>(restart - 1, 20);
  const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() >> doublings;
  const std::uint64_t delay =
      base_ms > limit ? std::numeric_limits<std::uint64_t>::max() : base_ms << doublings;
  return std::min(delay, max_ms);
}

std::string exit_restart_text(std::string_view code, std::uint32_t restart, std::uint32_t max,
                              std::uint64_t delay_ms) {
  return "sidecar exited (code " + std::string(code) + "); restart " + std::to_string(restart) + "/" +
         std::to_string(max) + " in " + std::to_string(delay_ms) + " ms";
}

std::string exit_giving_up_text(std::string_view code, std::uint32_t restarts) {
  return "sidecar exited (code " + std::string(code) + ") after " + std::to_string(restarts) +
         " restarts; giving up";
}

std::string launch_retry_text(std::string_view error, std::uint32_t restart, std::uint32_t max,
                              std::uint64_t delay_ms) {
  return "sidecar failed to start: " + std::string(error) + "; restart " + std::to_string(restart) + "/" +
         std::to_string(max) + " in " + std::to_string(delay_ms) + " ms";
}

std::string launch_giving_up_text(std::string_view error, std::uint32_t restarts) {
  return "sidecar failed to start after " + std::to_string(restarts) + " restarts: " + std::string(error);
}

std::expected<void, std::string> start_monitor(std::shared_ptr<Supervisor> supervisor, Child child,
                                               std::uint64_t sequence) {
  return start_thread([supervisor = std::move(supervisor), child, sequence]() mutable {
    monitor_loop(std::move(supervisor), child, sequence);
  });
}

void monitor_loop(std::shared_ptr<Supervisor> supervisor, Child child, std::uint64_t sequence) {
  Supervisor& s = *supervisor;
  Inner& inner = s.inner;
  const Config& config = s.config();

  for (;;) {
    // The one blocking wait, without any lock; the process stays unreaped
    // until its exit is on record, so its id cannot be reused under a kill.
    const platform::sys::ExitWait exit = platform::sys::wait_for_exit(child.pid);
    const std::string code = exit_code_text(exit);

    std::unique_lock lock(s.mutex);
    inner.pid.reset();
    inner.stdin.reset();
    inner.status_port.reset();
    inner.status_token.reset();
    platform::sys::reap(child.pid);

    if (inner.request == Request::stop) {
      inner.state = State::down;
      s.changed.notify_all();
      return;
    }
    if (inner.request == Request::pause) {
      inner.state = State::paused;
      s.changed.notify_all();
      return;
    }

    // The exit was not asked for.
    if (std::chrono::steady_clock::now() - inner.started_at >=
        std::chrono::milliseconds(config.long_run_ms)) {
      inner.restarts = 0;
    }
    if (inner.restarts >= config.max_restarts) {
      inner.state = State::error;
      inner.last_error = exit_giving_up_text(code, inner.restarts);
      s.changed.notify_all();
      return;
    }
    std::uint64_t delay = restart_delay_ms(config.backoff_base_ms, config.backoff_max_ms, inner.restarts + 1);
    ++inner.restarts;
    inner.state = State::starting;
    inner.last_error = exit_restart_text(code, inner.restarts, config.max_restarts, delay);
    s.changed.notify_all();

    for (;;) {
      // The restart delay: a pause or stop request, or a resume that took
      // over with a launch of its own, ends this monitor at once.
      const auto deadline = deadline_after(delay);
      const auto superseded = [&] { return inner.request != Request::none || inner.sequence != sequence; };
      s.changed.wait_until(lock, deadline, superseded);
      if (superseded()) return;

      auto launched = spawn_child(s, inner);
      if (launched) {
        child = *launched;
        break;
      }
      if (inner.restarts >= config.max_restarts) {
        inner.state = State::error;
        inner.last_error = launch_giving_up_text(launched.error().text, inner.restarts);
        s.changed.notify_all();
        return;
      }
      delay = restart_delay_ms(config.backoff_base_ms, config.backoff_max_ms, inner.restarts + 1);
      ++inner.restarts;
      inner.state = State::starting;
      inner.last_error = launch_retry_text(launched.error().text, inner.restarts, config.max_restarts, delay);
      s.changed.notify_all();
    }
  }
}

}  // namespace zelm::supervisor
