#pragma once

// The admission gate: from the owner's limits, the local clock and the machine's idle time, whether the
// worker may start now.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error/error.hpp"
#include "policy/policy.hpp"

namespace zelm::policy {

// `field` is "activeHours.start" or "activeHours.end"; the error is the
// owner-facing message.
[[nodiscard]] std::expected<MinuteOfDay, std::string> parse_hhmm(std::string_view field,
                                                                 std::string_view value);

// Why the gate refused; the supervisor's spawn errors carry these kinds too.
enum class RefusalKind { policy_disabled, outside_active_hours, not_idle, on_battery };
// "POLICY_DISABLED", "OUTSIDE_ACTIVE_HOURS", "NOT_IDLE" or "ON_BATTERY".
[[nodiscard]] std::string_view code_of(RefusalKind kind);

class GateDecision {
 public:
  static GateDecision allow() { return GateDecision(std::nullopt); }
  static GateDecision disabled() { return GateDecision(RefusalKind::policy_disabled); }
  static GateDecision outside_active_hours() { return GateDecision(RefusalKind::outside_active_hours); }
  static GateDecision on_battery() { return GateDecision(RefusalKind::on_battery); }
  // `idle_minutes` absent: the idle time could not be measured.
  static GateDecision not_idle(std::optional<std::uint64_t> idle_minutes, std::uint32_t required_minutes);

  // Nothing when the gate allows.
  [[nodiscard]] std::optional<RefusalKind> refusal() const { return refusal_; }
  [[nodiscard]] std::optional<std::uint64_t> idle_minutes() const { return idle_minutes_; }
  [[nodiscard]] std::uint32_t required_minutes() const { return required_minutes_; }
  [[nodiscard]] std::string message() const;
  bool operator==(const GateDecision&) const = default;

 private:
  explicit GateDecision(std::optional<RefusalKind> refusal) : refusal_(refusal) {}

  std::optional<RefusalKind> refusal_;
  std::optional<std::uint64_t> idle_minutes_;
  std::uint32_t required_minutes_ = 0;
};

// Pure: the rules in order (enabled, active hours, battery, idle time), the
// first that refuses decides. A power reading that is unknown never refuses.
[[nodiscard]] GateDecision gate(const Policy& policy, LocalMoment moment, IdleReading idle,
                                PowerReading on_battery = std::nullopt);

// The message is the gate's decision in words.
using Refusal = error::Error<RefusalKind>;

// Where the gate takes the idle time and the power supply from: the system at
// each evaluation, or fixed readings (possibly none).
struct MeasureIdleNow {
  bool operator==(const MeasureIdleNow&) const = default;
};
struct FixedIdle {
  IdleReading reading;
  PowerReading on_battery{};
  bool operator==(const FixedIdle&) const = default;
};
using IdleSource = std::variant<MeasureIdleNow, FixedIdle>;

// No policy allows without reading anything; otherwise the moment is the
// fixed one or the local clock's, and the idle time and the power supply come
// from `idle` (the power supply is read only when the policy pauses on
// battery).
[[nodiscard]] std::expected<void, Refusal> evaluate_gate(const std::optional<Policy>& policy,
                                                         const std::optional<LocalMoment>& moment,
                                                         const IdleSource& idle);

// The current local time of day and weekday; Coordinated Universal Time when
// the local conversion fails.
[[nodiscard]] LocalMoment local_moment();

// The same for a given number of seconds since the Unix epoch.
[[nodiscard]] LocalMoment local_moment_at(std::int64_t unix_seconds);

// The fall-back: time of day and weekday in Coordinated Universal Time
// (seconds before the epoch count as 0).
[[nodiscard]] LocalMoment utc_moment_at(std::int64_t unix_seconds);

}  // namespace zelm::policy
