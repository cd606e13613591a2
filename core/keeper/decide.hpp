#pragma once

// The keeper's pure decisions: what to do with a supervisor the owner wants
// running, given the limits, and the next moment that can change the answer.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "keeper/intent.hpp"
#include "platform/watch.hpp"
#include "policy/policy.hpp"
#include "supervisor/supervisor.hpp"

namespace zelm::keeper {

// What the keeper sees of one supervisor.
using Observed = supervisor::LimitsView;

enum class Action {
  none,     // leave it as it is
  hold,     // pause the worker until the limits allow it
  refresh,  // stay paused, with the gate's current reason
  release,  // start the worker again
  stop,     // stop for good: contribution was switched off
};

struct Decision {
  Action action = Action::none;
  std::string reason;  // the gate's message for hold, refresh and stop
  bool operator==(const Decision&) const = default;
};

// Absent policy: the gate allows. An unknown power supply never holds work
// back.
[[nodiscard]] Decision decide(const Observed& observed, const std::optional<policy::Policy>& policy,
                              policy::LocalMoment moment, policy::IdleReading idle,
                              policy::PowerReading on_battery = std::nullopt);

// How often idle time is read while a worker runs under an idle requirement,
// and at most how long a worker waiting for it goes without a reading.
inline constexpr std::uint64_t running_idle_read_ms = 2000;
inline constexpr std::uint64_t waiting_idle_read_ms = 30000;
// How often a battery that nobody announces is read while it matters.
inline constexpr std::uint64_t unannounced_power_read_ms = 30000;

// When the keeper must look again; none of them set means never by itself.
struct Wake {
  std::optional<std::int64_t> at_unix_ms;  // the next edge of the window, on the wall clock
  std::optional<std::uint64_t> within_ms;  // the next idle or power reading
  platform::Interest tell{};               // what the machine's services are to announce
  bool operator==(const Wake&) const = default;
};

// Local time of day and weekday at a number of seconds since the epoch.
using LocalTime = std::function<policy::LocalMoment(std::int64_t unix_seconds)>;

// The first whole minute after `now_unix_ms` at which the window's answer
// differs from its answer now; nothing when it never changes within eight
// days (a window that does not compile).
[[nodiscard]] std::optional<std::int64_t> next_window_edge(const policy::ActiveHours& hours,
                                                           std::int64_t now_unix_ms, const LocalTime& local);

// The next moment worth a look for one supervisor after the decision was
// carried out. `idle` is the reading the decision used; what `announces`
// covers is waited for instead of read at a cadence.
[[nodiscard]] Wake next_wake(const Observed& observed, const std::optional<policy::Policy>& policy,
                             std::int64_t now_unix_ms, const LocalTime& local, policy::IdleReading idle,
                             const platform::Announces& announces = {});

// The earlier of two wakes, field by field; either's announcements end it.
[[nodiscard]] Wake earliest(const Wake& a, const Wake& b);

// The first whole minute after `now_unix_ms` at which the window opens (from outside to inside); nothing
// when it never does within eight days.
[[nodiscard]] std::optional<std::int64_t> next_window_opening(const policy::ActiveHours& hours,
                                                              std::int64_t now_unix_ms,
                                                              const LocalTime& local);

// What the app does with the owner's intent when it starts (or a timed pause ends): a worker only for an
// owner who is contributing or paused, with contribution on in the saved limits and the computer
// enrolled.
enum class Restore { nothing, start, stay_paused };
struct RestoreDecision {
  Restore action = Restore::nothing;
  std::string why_not;  // for nothing with an intent other than stopped: the reason, for the log
  bool operator==(const RestoreDecision&) const = default;
};
// `intent` is the one in force (a pause that has ended counts as contributing).
[[nodiscard]] RestoreDecision restore_decision(const Intent& intent,
                                               const std::optional<policy::Policy>& policy, bool enrolled);

// The next moment the keeper acts by itself for this intent and these limits: the end of a timed pause,
// or while contributing the next edge of the active-hours window; nothing otherwise.
[[nodiscard]] std::optional<std::int64_t> next_change_at(const Intent& intent,
                                                         const std::optional<policy::Policy>& policy,
                                                         std::int64_t now_unix_ms, const LocalTime& local);

// Whether a decision for this supervisor needs an idle reading at this
// moment (so idle time is read only when it can matter).
[[nodiscard]] bool needs_idle(const Observed& observed, const std::optional<policy::Policy>& policy,
                              policy::LocalMoment moment);
// The same for the power supply.
[[nodiscard]] bool needs_power(const Observed& observed, const std::optional<policy::Policy>& policy,
                               policy::LocalMoment moment);

}  // namespace zelm::keeper
