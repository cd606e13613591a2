#include "supervisor/monitor.hpp"

#include <chrono>
#include <mutex>
#include <utility>

#include "platform/process.hpp"
#include "supervisor/record.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/threads.hpp"
#include "supervisor/wait.hpp"
#include "supervisor/worker_record.hpp"

namespace zelm::supervisor {
namespace {

namespace sys = platform::sys;

}  // namespace

std::expected<void, std::string> start_monitor(std::shared_ptr<Supervisor> supervisor, Child child,
                                               std::uint64_t sequence) {
  return start_thread([supervisor = std::move(supervisor), child, sequence]() mutable {
    monitor_loop(std::move(supervisor), child, sequence);
  });
}

void monitor_loop(std::shared_ptr<Supervisor> supervisor, Child child, std::uint64_t sequence) {
  Supervisor& s = *supervisor;
  Shared& shared = shared_of(s);
  Inner& inner = shared.inner;
  const Config& config = s.config();

  for (;;) {
    // The one blocking wait, without any lock; the process stays unreaped until its exit is on record, so
    // its id cannot be reused under a kill.
    const sys::ExitWait exit = sys::wait_for_exit(child.pid);
    // Its record goes with it (outside the lock: the id cannot be reused before the reap below).
    forget_worker(config.data_folder, child.pid);

    std::unique_lock lock(shared.mutex);
    const bool ran_long =
        std::chrono::steady_clock::now() - inner.started_at >= std::chrono::milliseconds(config.long_run_ms);
    inner.pid.reset();
    inner.stdin.reset();
    inner.status_port.reset();
    inner.status_token.reset();
    sys::reap(child.pid);
    Answer answer = deliver(
        shared, {.kind = Event::Kind::exited, .detail = sys::exit_description(exit), .ran_long = ran_long},
        config);

    for (;;) {
      if (answer.action != Answer::Action::restart_after) return;
      // The restart delay: a pause or stop request, or a resume that took over with a launch of its own,
      // ends it at once.
      const auto superseded = [&] { return inner.request != Request::none || inner.sequence != sequence; };
      shared.changed.wait_until(lock, deadline_after(answer.delay_ms), superseded);
      answer =
          deliver(shared, {.kind = Event::Kind::restart_due, .current = inner.sequence == sequence}, config);
      if (answer.action != Answer::Action::relaunch) return;
      auto launched = spawn_child(s, inner);
      if (launched) {
        child = *launched;
        break;
      }
      answer =
          deliver(shared, {.kind = Event::Kind::launch_failed, .detail = launched.error().message}, config);
    }
  }
}

}  // namespace zelm::supervisor
