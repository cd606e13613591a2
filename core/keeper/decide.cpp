#include "keeper/decide.hpp"

#include <algorithm>

namespace zelm::keeper {
namespace {

using supervisor::Request;
using supervisor::State;

constexpr std::int64_t ms_per_minute = 60000;
// The window is looked at every half hour of the scan, so an edge pair that
// a change of daylight-saving time squeezes together is still seen.
constexpr std::int64_t scan_step_ms = 30 * ms_per_minute;
constexpr std::int64_t scan_span_ms = 8LL * 24 * 60 * ms_per_minute;

// A supervisor the keeper may act on: the owner has not paused or stopped it
// and it has not given up.
bool in_care(const Observed& observed) {
  return observed.owner == Request::none && observed.state != State::error && observed.state != State::down;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

}  // namespace

Decision decide(const Observed& observed, const std::optional<policy::Policy>& policy,
                policy::LocalMoment moment, policy::IdleReading idle, policy::PowerReading on_battery) {
  if (!in_care(observed)) return {};
  const policy::GateDecision answer =
      policy ? policy::gate(*policy, moment, idle, on_battery) : policy::GateDecision::allow();
  const std::optional<policy::RefusalKind> refusal = answer.refusal();
  if (!refusal) return observed.held ? Decision{Action::release, ""} : Decision{};
  if (*refusal == policy::RefusalKind::policy_disabled) return {Action::stop, answer.message()};
  if (observed.held) return {Action::refresh, answer.message()};
  // Paused by nobody's request cannot happen; leave such a state alone.
  if (observed.state == State::paused) return {};
  return {Action::hold, answer.message()};
}

std::optional<std::int64_t> next_window_edge(const policy::ActiveHours& hours, std::int64_t now_unix_ms,
                                             const LocalTime& local) {
  const auto compiled = hours.compile();
  if (!compiled) return std::nullopt;
  const auto inside = [&](std::int64_t unix_ms) {
    return compiled->contains(local(floor_div(unix_ms, 1000)));
  };
  const std::int64_t minute_now = floor_div(now_unix_ms, ms_per_minute) * ms_per_minute;
  const bool now = inside(minute_now);
  std::int64_t same = minute_now;
  for (std::int64_t probe = minute_now + ms_per_minute; probe - minute_now <= scan_span_ms;) {
    if (inside(probe) != now) {
      // The first whole minute in (same, probe] whose answer differs.
      std::int64_t differs = probe;
      while (differs - same > ms_per_minute) {
        const std::int64_t mid = same + (differs - same) / ms_per_minute / 2 * ms_per_minute;
        (inside(mid) == now ? same : differs) = mid;
      }
      return differs;
    }
    same = probe;
    probe += scan_step_ms;
  }
  return std::nullopt;
}

// Whether the rules after the window can decide: the supervisor is in care
// under enabled limits and the moment is inside the window (if any).
bool past_the_window(const Observed& observed, const std::optional<policy::Policy>& policy,
                     policy::LocalMoment moment) {
  if (!in_care(observed) || !policy || !policy->enabled) return false;
  if (!policy->active_hours) return true;
  const auto compiled = policy->active_hours->compile();
  return compiled && compiled->contains(moment);
}

bool needs_idle(const Observed& observed, const std::optional<policy::Policy>& policy,
                policy::LocalMoment moment) {
  return past_the_window(observed, policy, moment) && policy->idle_only_minutes != 0;
}

bool needs_power(const Observed& observed, const std::optional<policy::Policy>& policy,
                 policy::LocalMoment moment) {
  return past_the_window(observed, policy, moment) && policy->pause_on_battery;
}

Wake next_wake(const Observed& observed, const std::optional<policy::Policy>& policy,
               std::int64_t now_unix_ms, const LocalTime& local, policy::IdleReading idle,
               const platform::Announces& announces) {
  if (!in_care(observed) || !policy || !policy->enabled) return {};
  Wake wake;
  if (policy->active_hours) wake.at_unix_ms = next_window_edge(*policy->active_hours, now_unix_ms, local);
  const policy::LocalMoment moment = local(floor_div(now_unix_ms, 1000));
  if (needs_power(observed, policy, moment)) {
    if (announces.power == platform::PowerNews::announced) wake.tell.power = true;
    if (announces.power == platform::PowerNews::unannounced) wake.within_ms = unannounced_power_read_ms;
  }
  if (!needs_idle(observed, policy, moment)) return wake;
  const std::uint64_t required = std::uint64_t{policy->idle_only_minutes} * ms_per_minute;
  if (announces.idle) {
    // The monitor tells of the next input while the worker runs, and of the
    // requirement met while it waits for it.
    if (!observed.held) {
      wake.tell.input = true;
    } else if (!idle || *idle < required) {
      wake.tell.idle_reaches_ms = required;
    }
    return wake;
  }
  if (!observed.held) {
    wake = earliest(wake, Wake{std::nullopt, running_idle_read_ms});
    return wake;
  }
  // Without new input the requirement is met after the time still missing,
  // which may come sooner than the next regular reading.
  std::uint64_t within = waiting_idle_read_ms;
  if (idle && *idle < required) within = std::min(within, required - *idle);
  return earliest(wake, Wake{std::nullopt, within});
}

std::optional<std::int64_t> next_window_opening(const policy::ActiveHours& hours, std::int64_t now_unix_ms,
                                                const LocalTime& local) {
  const auto compiled = hours.compile();
  if (!compiled) return std::nullopt;
  const auto edge = next_window_edge(hours, now_unix_ms, local);
  if (!edge || !compiled->contains(local(floor_div(now_unix_ms, 1000)))) return edge;
  // Inside now: the next edge closes the window, the one after it opens it again.
  return next_window_edge(hours, *edge, local);
}

RestoreDecision restore_decision(const Intent& intent, const std::optional<policy::Policy>& policy,
                                 bool enrolled) {
  if (intent.kind == IntentKind::stopped) return {};
  if (!policy || !policy->enabled) return {Restore::nothing, "contribution is off in your limits"};
  if (!enrolled) return {Restore::nothing, "this computer is not enrolled"};
  return {intent.kind == IntentKind::paused ? Restore::stay_paused : Restore::start, ""};
}

std::optional<std::int64_t> next_change_at(const Intent& intent, const std::optional<policy::Policy>& policy,
                                           std::int64_t now_unix_ms, const LocalTime& local) {
  if (intent.kind == IntentKind::paused) {
    if (intent.paused_until && *intent.paused_until > now_unix_ms) return intent.paused_until;
    return std::nullopt;
  }
  if (intent.kind != IntentKind::contributing || !policy || !policy->enabled || !policy->active_hours) {
    return std::nullopt;
  }
  return next_window_edge(*policy->active_hours, now_unix_ms, local);
}

Wake earliest(const Wake& a, const Wake& b) {
  const auto min_of = [](const auto& x, const auto& y) {
    if (!x) return y;
    if (!y) return x;
    return std::min(x, y);
  };
  return {min_of(a.at_unix_ms, b.at_unix_ms), min_of(a.within_ms, b.within_ms),
          platform::Interest{.input = a.tell.input || b.tell.input,
                             .idle_reaches_ms = min_of(a.tell.idle_reaches_ms, b.tell.idle_reaches_ms),
                             .power = a.tell.power || b.tell.power}};
}

}  // namespace zelm::keeper
