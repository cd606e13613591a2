/*
 * Implements StopRequest as an atomic flag, a condition variable and a map of wake callbacks, all
 * under one mutex. This lets request reach both timed waiters and registered transfers. A
 * Registration erases its callback under the same mutex when it ends or is overwritten.
 */
#include "bootstrap/stop_request.hpp"

#include <utility>

namespace zelm::bootstrap {

void StopRequest::request() {
  std::lock_guard lock(mutex_);
  requested_.store(true);
  // Under the lock: a registration cannot end, and its transfer be freed, while it is being woken.
  for (const auto& [id, wake] : wakers_) wake();
  changed_.notify_all();
}

// Clears without taking the lock and without notifying, so no waiter is woken by it.
void StopRequest::clear() { requested_.store(false); }

void StopRequest::notify() {
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

void StopRequest::wait_until(Clock::time_point deadline, const std::function<bool()>& ready) const {
  std::unique_lock lock(mutex_);
  // The predicate is checked under the lock before any sleep, so a stop that was already requested
  // returns at once.
  changed_.wait_until(lock, deadline, [&] { return requested_.load() || ready(); });
}

StopRequest::Registration StopRequest::on_request(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  // Ids start at 1 and only grow, so an id is never given out twice by one StopRequest.
  const std::uint64_t id = ++next_id_;
  wakers_.emplace(id, std::move(wake));
  return Registration(this, id);
}

// The moved-from registration loses its owner, so its destructor erases nothing.
StopRequest::Registration::Registration(Registration&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}

StopRequest::Registration& StopRequest::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    end();
    owner_ = std::exchange(other.owner_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

StopRequest::Registration::~Registration() { end(); }

void StopRequest::Registration::end() {
  // Default, moved-from and already-ended registrations have no owner, which makes end idempotent.
  if (owner_ == nullptr) return;
  std::lock_guard lock(owner_->mutex_);
  owner_->wakers_.erase(id_);
  owner_ = nullptr;
}

}  // namespace zelm::bootstrap
