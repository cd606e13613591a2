/*
 * Listeners share state with the relay, so they stay callable after it is gone. subscribe swaps
 * the target under the mutex that each listener call holds.
 */
#include "supervisor/changes.hpp"

#include <utility>

namespace zelm::supervisor {

ChangeRelay::ChangeRelay() : shared_(std::make_shared<Shared>()) {}

ChangeListener ChangeRelay::listener() const {
  return [shared = shared_](const Change& change) {
    std::lock_guard lock(shared->mutex);
    if (shared->subscriber) shared->subscriber(change);
  };
}

void ChangeRelay::subscribe(ChangeListener subscriber) {
  std::lock_guard lock(shared_->mutex);
  shared_->subscriber = std::move(subscriber);
}

}  // namespace zelm::supervisor
