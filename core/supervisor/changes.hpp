#pragma once

// What a supervisor tells whoever listens to it: every event its state machine answered (those that changed
// its state marked as such), and a revocation its worker confirmed. The listener comes with the
// supervisor's configuration (Config::on_change), so it hears of every change from the first.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "supervisor/machine.hpp"

namespace zelm::supervisor {

struct Change {
  std::string id;        // the supervisor's handle
  State state{};         // the state now
  bool entered = false;  // the state is new with this change
  std::optional<std::string> last_error;
  // The worker confirmed that this computer was revoked; its credentials are gone and it was stopped.
  bool revoked = false;
  bool operator==(const Change&) const = default;
};

// Called on the thread that made the change, with the supervisor's lock held: it copies the change and
// hands it on, and never calls the supervisor.
using ChangeListener = std::function<void(const Change&)>;

// Hands the changes of every supervisor that carries its listener on to one subscriber at a time. The
// listener can be given out before anyone subscribes and stays safe to call after the relay is gone.
class ChangeRelay {
 public:
  ChangeRelay();

  [[nodiscard]] ChangeListener listener() const;
  // From now on every change goes to `subscriber`, in place of the one before; an empty one ends the
  // subscription. Returns once no call to the one before is running.
  void subscribe(ChangeListener subscriber);

 private:
  struct Shared {
    std::mutex mutex;  // held while the subscriber runs
    ChangeListener subscriber;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace zelm::supervisor
