/*
 * Keeps one process-wide count of the supervisor's detached threads so callers can wait until only
 * a few, or none, are left. thread_started and thread_ended change the count under the registry's
 * mutex. Each end wakes the condition variable, and wait_for_threads_at_most re-checks its own
 * limit there until the timeout runs out.
 */
#include "supervisor/threads.hpp"

#include <condition_variable>
#include <mutex>

namespace zelm::supervisor {
namespace {

struct Registry {
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t live = 0;
};

// Never destroyed: detached threads may still end while the process exits.
Registry& registry() {
  static auto* instance = new Registry;
  return *instance;
}

}  // namespace

namespace detail {

void thread_started() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  ++r.live;
}

void thread_ended() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  --r.live;
  // notify_all rather than notify_one, because waiters may hold different limits and each must
  // re-check its own.
  r.ended.notify_all();
}

}  // namespace detail

std::size_t live_threads() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.live;
}

bool wait_for_threads_at_most(std::size_t count, std::chrono::milliseconds timeout) {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  return r.ended.wait_for(lock, timeout, [&] { return r.live <= count; });
}

}  // namespace zelm::supervisor
