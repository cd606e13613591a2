#pragma once

// A clock for the keeper of the limits that moves only when a test moves it:
// wall time in milliseconds, local time read as UTC, idle time counted from
// the last simulated input, a simulated power supply, and a wait that ends
// when the time passes the planned wake or on a poke. Where the test says the
// machine's services announce changes, the wait also ends as the watch would
// end it: on input, on the idle time reached, on a change of power supply.
// Tests wait for the keeper to be parked in its wait again instead of
// sleeping.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "keeper/keeper.hpp"

namespace zelm::testing {

class ManualTime {
 public:
  explicit ManualTime(std::int64_t now_unix_ms) : state_(std::make_shared<State>()) {
    state_->now = now_unix_ms;
    state_->last_input = now_unix_ms;
  }

  // What the keeper is constructed with.
  [[nodiscard]] keeper::ClockFactory factory() const {
    return [state = state_]() -> std::expected<std::unique_ptr<keeper::Clock>, std::string> {
      return std::make_unique<Clock>(state);
    };
  }

  [[nodiscard]] std::int64_t now() const {
    std::lock_guard lock(state_->mutex);
    return state_->now;
  }
  void set(std::int64_t unix_ms) {
    std::lock_guard lock(state_->mutex);
    state_->now = unix_ms;
    state_->changed.notify_all();
  }
  // The system clock is set: like a wall-clock timer with cancel-on-set,
  // this ends a wait that has a moment armed, wherever the time moves.
  void jump(std::int64_t unix_ms) {
    std::lock_guard lock(state_->mutex);
    state_->now = unix_ms;
    state_->clock_set = true;
    state_->changed.notify_all();
  }
  void advance(std::int64_t ms) {
    std::lock_guard lock(state_->mutex);
    state_->now += ms;
    state_->changed.notify_all();
  }
  // The owner touches the mouse now.
  void input() {
    std::lock_guard lock(state_->mutex);
    state_->last_input = state_->now;
    ++state_->inputs;
    state_->changed.notify_all();
  }
  // What the services announce from now on; a change ends a wait, as the
  // watch tells of it.
  void announce(platform::Announces announces) {
    std::lock_guard lock(state_->mutex);
    state_->announces = announces;
    ++state_->pokes;
    state_->changed.notify_all();
  }
  // The machine goes on battery (true), on mains (false) or cannot tell.
  void power(policy::PowerReading on_battery) {
    std::lock_guard lock(state_->mutex);
    state_->on_battery = on_battery;
    ++state_->power_changes;
    state_->changed.notify_all();
  }
  // True once the keeper waits again and nothing due ends that wait; false
  // after `timeout` of real time.
  [[nodiscard]] bool parked(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->waiting && !state_->due(); });
  }
  [[nodiscard]] std::uint64_t idle_reads() const {
    std::lock_guard lock(state_->mutex);
    return state_->idle_reads;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::int64_t now = 0;
    std::int64_t last_input = 0;
    bool waiting = false;
    bool clock_set = false;
    std::uint64_t pokes = 0;
    std::uint64_t idle_reads = 0;
    keeper::Wake wake;
    std::int64_t wait_began = 0;
    platform::Announces announces;
    policy::PowerReading on_battery;
    std::uint64_t inputs = 0;
    std::uint64_t power_changes = 0;
    std::uint64_t inputs_at_wait = 0;
    std::uint64_t power_changes_at_wait = 0;

    [[nodiscard]] bool due() const {
      if (pokes > 0) return true;
      if (clock_set && wake.at_unix_ms) return true;
      if (wake.at_unix_ms && now >= *wake.at_unix_ms) return true;
      if (wake.tell.input && inputs != inputs_at_wait) return true;
      if (wake.tell.idle_reaches_ms &&
          now - last_input >= static_cast<std::int64_t>(*wake.tell.idle_reaches_ms)) {
        return true;
      }
      if (wake.tell.power && power_changes != power_changes_at_wait) return true;
      return wake.within_ms && now - wait_began >= static_cast<std::int64_t>(*wake.within_ms);
    }
  };

  class Clock final : public keeper::Clock {
   public:
    explicit Clock(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::int64_t now_unix_ms() override {
      std::lock_guard lock(state_->mutex);
      return state_->now;
    }
    policy::LocalMoment local(std::int64_t unix_seconds) override {
      return policy::utc_moment_at(unix_seconds);
    }
    // Read as an X server would: the source is what a test of the keeper does not care about.
    platform::IdleSample idle() override {
      std::lock_guard lock(state_->mutex);
      ++state_->idle_reads;
      return {platform::IdleOrigin::x11, static_cast<std::uint64_t>(state_->now - state_->last_input)};
    }
    policy::PowerReading on_battery() override {
      std::lock_guard lock(state_->mutex);
      return state_->on_battery;
    }
    platform::Announces announces() override {
      std::lock_guard lock(state_->mutex);
      return state_->announces;
    }
    void wait(const keeper::Wake& wake) override {
      std::unique_lock lock(state_->mutex);
      state_->wake = wake;
      state_->wait_began = state_->now;
      state_->inputs_at_wait = state_->inputs;
      state_->power_changes_at_wait = state_->power_changes;
      state_->clock_set = false;
      state_->waiting = true;
      state_->changed.notify_all();
      state_->changed.wait(lock, [&] { return state_->due(); });
      state_->waiting = false;
      state_->pokes = 0;
      state_->clock_set = false;
      state_->changed.notify_all();
    }
    void poke() override {
      std::lock_guard lock(state_->mutex);
      ++state_->pokes;
      state_->changed.notify_all();
    }

   private:
    std::shared_ptr<State> state_;
  };

  std::shared_ptr<State> state_;
};

}  // namespace zelm::testing
