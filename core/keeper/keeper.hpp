#pragma once

// The keeper of the limits: one thread that keeps the workers the owner wants
// running inside the saved limits, pausing them when the window closes or
// the owner comes back and starting them when the limits allow again.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "keeper/decide.hpp"
#include "platform/idle.hpp"
#include "platform/watch.hpp"
#include "policy/policy.hpp"
#include "supervisor/supervisor.hpp"

namespace zelm::keeper {

// Where the keeper takes the time, the idle reading and its one wait from. The readings may be taken on
// any thread; only the keeper's own waits and pokes.
class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual std::int64_t now_unix_ms() = 0;
  [[nodiscard]] virtual policy::LocalMoment local(std::int64_t unix_seconds) = 0;
  // The idle time and the source it came from.
  [[nodiscard]] virtual platform::IdleSample idle() = 0;
  // Unknown unless the clock reads the machine's power supply.
  [[nodiscard]] virtual policy::PowerReading on_battery() { return std::nullopt; }
  // What the machine's services announce by themselves, so that the keeper
  // waits for it (Wake::tell) instead of reading at a cadence.
  [[nodiscard]] virtual platform::Announces announces() { return {}; }
  // Returns at the wake's moment or time-out, when the system clock is set,
  // or when poked; at once when poked since the last wait.
  virtual void wait(const Wake& wake) = 0;
  virtual void poke() = 0;
};

using ClockFactory = std::function<std::expected<std::unique_ptr<Clock>, std::string>()>;

// The machine's own: wall clock, local time-zone rules, the platform's wake
// timer with the watch of the desktop's services, the power supply, and the
// system's idle time unless `idle` reads it elsewhere.
[[nodiscard]] std::expected<std::unique_ptr<Clock>, std::string> system_clock(
    std::function<platform::IdleSample()> idle = {});

class Keeper {
 public:
  explicit Keeper(ClockFactory clock = [] { return system_clock(); });
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;
  ~Keeper();

  // As Supervisor::spawn; but when the gate refuses for active hours or
  // idle time the supervisor is created waiting for the limits, and in
  // either case the keeper looks after it from then on.
  [[nodiscard]] std::expected<std::shared_ptr<supervisor::Supervisor>, supervisor::SpawnError> spawn(
      supervisor::Config config);
  // Looks after the supervisor from now on, judging it by `policy` (the
  // saved limits; absent: none). Starts the thread on first use; the error
  // says why it could not.
  [[nodiscard]] std::expected<void, std::string> watch(std::shared_ptr<supervisor::Supervisor> supervisor,
                                                       std::optional<policy::Policy> policy);
  // New limits were saved.
  void policy_saved(std::optional<policy::Policy> policy);
  // The owner paused, stopped or resumed a worker.
  void owner_acted();
  // Runs `due` once on the keeper's thread when the wall clock reaches `at_unix_ms`, in place of any
  // call planned before; absent: none. The thread wakes for it exactly once, and it runs even when no
  // supervisor is watched.
  [[nodiscard]] std::expected<void, std::string> call_at(std::optional<std::int64_t> at_unix_ms,
                                                         std::function<void()> due);
  // Whether the keeper looks after this supervisor.
  [[nodiscard]] bool watches(const supervisor::Supervisor& supervisor) const;
  // Ends the thread; nothing is paused or started after it returns.
  void shut_down();

  // How often the thread's wait has ended, and what it waits for now.
  [[nodiscard]] std::uint64_t wakeups() const;
  [[nodiscard]] Wake planned() const;

  // The keeper's clock, for readings taken elsewhere (the system's when it cannot be made).
  [[nodiscard]] std::int64_t now_unix_ms();
  [[nodiscard]] policy::LocalMoment local(std::int64_t unix_seconds);
  [[nodiscard]] platform::IdleSample idle();
  [[nodiscard]] policy::PowerReading on_battery();

 private:
  [[nodiscard]] std::expected<void, std::string> start();
  // The clock, made on first use; nullptr when it cannot be made.
  [[nodiscard]] Clock* clock();
  void run();
  void poke();

  const ClockFactory make_clock_;
  mutable std::mutex mutex_;
  std::unique_ptr<Clock> clock_;  // set once, before the thread starts
  bool running_ = false;          // the thread has started
  std::vector<std::weak_ptr<supervisor::Supervisor>> watched_;
  std::optional<std::int64_t> call_at_;
  std::function<void()> due_;
  std::optional<policy::Policy> policy_;
  bool stopping_ = false;
  std::uint64_t wakeups_ = 0;
  Wake planned_;
  std::thread thread_;
};

}  // namespace zelm::keeper
