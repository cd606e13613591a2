/*
 * Runs one background thread that repeatedly looks at every watched supervisor, asks decide what
 * to do, carries it out, and then sleeps on a Clock until the earliest moment any supervisor needs
 * another look. Callers change the shared state under mutex_ (the watched list, the single policy,
 * one planned call and the stopping flag) and then poke the clock so the thread looks again at
 * once. start makes the clock and the thread on first use; shut_down sets stopping_, pokes and
 * joins. SystemClock is the real Clock: a wake timer to sleep on plus a platform Watch whose
 * thread pokes that timer.
 */
#include "keeper/keeper.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "error/try.hpp"
#include "platform/platform.hpp"
#include "platform/power.hpp"
#include "platform/sys.hpp"
#include "platform/wake_timer.hpp"

namespace zelm::keeper {
namespace {

using supervisor::Supervisor;

class SystemClock final : public Clock {
 public:
  SystemClock(platform::WakeTimer timer, std::function<platform::IdleSample()> idle)
      : timer_(std::move(timer)), idle_(std::move(idle)) {}

  // Once the clock has its place: the watch pokes its timer.
  [[nodiscard]] std::expected<void, std::string> watch() {
    // The callback captures this, so watch must run only once the clock sits at its final address,
    // as system_clock does after make_unique. announces and wait dereference watch_ and need it
    // set.
    auto started = ZELM_TRY(platform::Watch::start([this] { timer_.poke(); }));
    watch_ = std::move(started);
    return {};
  }

  std::int64_t now_unix_ms() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  policy::LocalMoment local(std::int64_t unix_seconds) override {
    return policy::local_moment_at(unix_seconds);
  }
  // An injected idle reader takes precedence; without one the platform is asked directly.
  platform::IdleSample idle() override { return idle_ ? idle_() : platform::idle_sample(); }
  policy::PowerReading on_battery() override { return platform::on_battery(); }
  platform::Announces announces() override { return watch_->announces(); }
  void wait(const Wake& wake) override {
    watch_->want(wake.tell);
    if (timer_.wait(wake.at_unix_ms, wake.within_ms)) return;
    // The wait point itself failed: look again a little later rather than
    // spin.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  void poke() override { timer_.poke(); }

 private:
  platform::WakeTimer timer_;
  const std::function<platform::IdleSample()> idle_;
  std::unique_ptr<platform::Watch> watch_;  // goes first: its thread pokes the timer
};

// Turns a decision into one call on the supervisor. The results of hold, release and stop are
// discarded; the next look reads the supervisor's state afresh.
void carry_out(Supervisor& s, const Decision& decision) {
  switch (decision.action) {
    case Action::none:
      return;
    case Action::hold:
      (void)s.hold(supervisor::default_grace_ms, decision.reason);
      return;
    case Action::refresh:
      s.refresh_hold(decision.reason);
      return;
    case Action::release:
      // A failed launch leaves the supervisor in "ERROR" with the reason.
      (void)s.release();
      return;
    case Action::stop:
      (void)s.stop_for_limits(supervisor::default_grace_ms, decision.reason);
      return;
  }
}

}  // namespace

// Makes the timer, then the clock on the heap, then starts its watch. A failure at either step is
// returned as text, and no clock is handed out.
std::expected<std::unique_ptr<Clock>, std::string> system_clock(std::function<platform::IdleSample()> idle) {
  auto timer = platform::WakeTimer::create();
  if (!timer) return std::unexpected("cannot create the wake-up timer: " + timer.error().message());
  auto clock = std::make_unique<SystemClock>(std::move(*timer), std::move(idle));
  ZELM_TRY(clock->watch());
  return clock;
}

Keeper::Keeper(ClockFactory clock) : make_clock_(std::move(clock)) {}

Keeper::~Keeper() { shut_down(); }

std::expected<void, std::string> Keeper::start() {
  std::lock_guard lock(mutex_);
  if (stopping_) return std::unexpected(std::string("the keeper has shut down"));
  if (running_) return {};
  // The clock is made once and kept, even if the thread then fails to start, so a later start
  // reuses it.
  if (!clock_) {
    auto clock = ZELM_TRY(make_clock_());
    clock_ = std::move(clock);
  }
  // running_ is set only after the thread exists, so a failed std::thread leaves the keeper
  // startable again.
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return std::unexpected("cannot start the keeper: " + std::string(e.what()));
  }
  running_ = true;
  return {};
}

// Makes the clock on demand without starting the thread. If the factory fails, it returns null and
// tries again on the next call, and the wrappers below then ask the platform directly.
Clock* Keeper::clock() {
  std::lock_guard lock(mutex_);
  if (!clock_) {
    if (auto made = make_clock_()) clock_ = std::move(*made);
  }
  return clock_.get();
}

std::int64_t Keeper::now_unix_ms() {
  if (Clock* c = clock()) return c->now_unix_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

policy::LocalMoment Keeper::local(std::int64_t unix_seconds) {
  if (Clock* c = clock()) return c->local(unix_seconds);
  return policy::local_moment_at(unix_seconds);
}

platform::IdleSample Keeper::idle() {
  if (Clock* c = clock()) return c->idle();
  return platform::idle_sample();
}

policy::PowerReading Keeper::on_battery() {
  if (Clock* c = clock()) return c->on_battery();
  return platform::on_battery();
}

// Starts the keeper first, so no worker is launched without the keeper's thread running to look
// after it.
std::expected<std::shared_ptr<Supervisor>, supervisor::SpawnError> Keeper::spawn(supervisor::Config config) {
  if (auto started = start(); !started) {
    return std::unexpected(supervisor::SpawnError{supervisor::LaunchFailure::spawn_failed,
                                                  supervisor::start_failed_text(started.error())});
  }
  // Copied here because config is moved into spawn_waiting below, and the policy is still needed
  // for watch.
  std::optional<policy::Policy> policy = config.policy;
  auto spawned = Supervisor::spawn(config);
  if (!spawned) {
    const supervisor::SpawnError& refused = spawned.error();
    const auto* refusal = std::get_if<policy::RefusalKind>(&refused.kind);
    // Only a policy refusal other than policy_disabled becomes a waiting supervisor, carrying the
    // refusal text, which is then watched like any other. Launch errors and a disabled policy are
    // returned as they are.
    if (!refusal || *refusal == policy::RefusalKind::policy_disabled) {
      return std::unexpected(refused);
    }
    spawned = Supervisor::spawn_waiting(std::move(config), refused.message);
    if (!spawned) return std::unexpected(spawned.error());
  }
  if (auto watched = watch(*spawned, std::move(policy)); !watched) {
    // The keeper shut down meanwhile: a worker nobody keeps is not left running.
    (*spawned)->kill(supervisor::default_grace_ms);
    return std::unexpected(supervisor::SpawnError{supervisor::LaunchFailure::spawn_failed,
                                                  supervisor::start_failed_text(watched.error())});
  }
  return spawned;
}

std::expected<void, std::string> Keeper::watch(std::shared_ptr<Supervisor> supervisor,
                                               std::optional<policy::Policy> policy) {
  ZELM_TRY(start());
  {
    std::lock_guard lock(mutex_);
    // Expired entries are dropped here as well as in run, so the list does not grow with
    // supervisors that are gone. The policy given replaces the previous one for every watched
    // supervisor.
    std::erase_if(watched_, [](const auto& w) { return w.expired(); });
    watched_.push_back(std::move(supervisor));
    policy_ = std::move(policy);
  }
  poke();
  return {};
}

void Keeper::policy_saved(std::optional<policy::Policy> policy) {
  {
    std::lock_guard lock(mutex_);
    policy_ = std::move(policy);
  }
  poke();
}

void Keeper::owner_acted() { poke(); }

// Only one call can be planned at a time: a new time replaces the old call, and nullopt cancels
// it. The thread is started only when there is something to call.
std::expected<void, std::string> Keeper::call_at(std::optional<std::int64_t> at_unix_ms,
                                                 std::function<void()> due) {
  if (at_unix_ms) {
    if (auto started = start(); !started) return started;
  }
  {
    std::lock_guard lock(mutex_);
    call_at_ = at_unix_ms;
    due_ = at_unix_ms ? std::move(due) : nullptr;
  }
  poke();
  return {};
}

bool Keeper::watches(const Supervisor& supervisor) const {
  std::lock_guard lock(mutex_);
  return std::any_of(watched_.begin(), watched_.end(),
                     [&](const auto& w) { return w.lock().get() == &supervisor; });
}

// Before the first start or clock() there is no clock and nothing to wake.
void Keeper::poke() {
  std::lock_guard lock(mutex_);
  if (clock_) clock_->poke();
}

void Keeper::shut_down() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (clock_) clock_->poke();
  }
  // Joined outside the lock because run takes mutex_ at each step; on a second call the thread is
  // no longer joinable, so nothing happens.
  if (thread_.joinable()) thread_.join();
}

std::uint64_t Keeper::wakeups() const {
  std::lock_guard lock(mutex_);
  return wakeups_;
}

Wake Keeper::planned() const {
  std::lock_guard lock(mutex_);
  return planned_;
}

void Keeper::run() {
  platform::sys::set_thread_name("zelm-keeper");
  // clock_ is read without the lock: it is set before the thread starts and never replaced
  // afterwards.
  Clock& clock = *clock_;
  const LocalTime local = [&clock](std::int64_t s) { return clock.local(s); };
  for (;;) {
    Wake wake;
    try {
      // A call planned for this moment runs first, so that what it starts is looked after at once.
      std::function<void()> due;
      const std::int64_t started_at = clock.now_unix_ms();
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        if (call_at_ && started_at >= *call_at_) {
          due = std::move(due_);
          due_ = nullptr;
          call_at_.reset();
        }
      }
      // Runs outside the lock, so the call can use the keeper's own methods, which lock mutex_.
      if (due) due();
      // The weak entries become shared pointers, so each supervisor stays alive for the whole look
      // even if its owner lets go of it.
      std::vector<std::shared_ptr<Supervisor>> watched;
      std::optional<policy::Policy> policy;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        std::erase_if(watched_, [](const auto& w) { return w.expired(); });
        for (const auto& w : watched_) {
          if (auto s = w.lock()) watched.push_back(std::move(s));
        }
        policy = policy_;
      }
      const policy::LocalMoment moment = clock.local(clock.now_unix_ms() / 1000);
      // Idle time and the power supply are read only when a decision depends
      // on them, once per look.
      std::optional<policy::IdleReading> idle;
      // The outer optional records whether the reading was taken; the reading itself may be empty,
      // and value_or(std::nullopt) passes that on.
      std::optional<policy::PowerReading> power;
      for (const auto& s : watched) {
        const Observed seen = s->limits_view();
        if (!idle && needs_idle(seen, policy, moment)) idle = clock.idle().ms;
        if (!power && needs_power(seen, policy, moment)) power = clock.on_battery();
        carry_out(*s,
                  decide(seen, policy, moment, idle.value_or(std::nullopt), power.value_or(std::nullopt)));
      }
      // Pausing takes a while: the next moment is planned from the time now.
      const std::int64_t now = clock.now_unix_ms();
      // The next wake is the earliest that any watched supervisor needs; with none watched, it
      // stays a default Wake.
      const platform::Announces announces = clock.announces();
      for (const auto& s : watched) {
        wake = earliest(
            wake, next_wake(s->limits_view(), policy, now, local, idle.value_or(std::nullopt), announces));
      }
    } catch (...) {
      // A look that failed (out of memory) is tried again shortly.
      wake = Wake{std::nullopt, running_idle_read_ms};
    }
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      // A planned call also bounds the sleep, so it runs on time even when nothing is watched;
      // planned_ keeps the result for planned().
      wake = earliest(wake, Wake{call_at_, std::nullopt});
      planned_ = wake;
    }
    // Waits without holding the lock, so pokes from other threads can end the wait early.
    clock.wait(wake);
    std::lock_guard lock(mutex_);
    // Counts every wait that returns, whatever woke it.
    ++wakeups_;
  }
}

}  // namespace zelm::keeper
