// Active hours, the admission gate and the local clock it judges by.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/platform.hpp"
#include "platform/power.hpp"
#include "policy/gate.hpp"
#include "text/names.hpp"
#include "text/text.hpp"

namespace zelm::policy {
namespace {

using Fail = std::unexpected<std::string>;

// Converts the idle reading, kept in milliseconds, to and from the minutes the policy counts in.
constexpr std::uint64_t ms_per_minute = 60000;

// Two bytes as an unsigned decimal number; a plus sign may stand in for the
// first digit.
std::optional<unsigned> two_digits(char first, char second) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The second byte must be a digit; the first may be a digit or '+', so "+7" parses as 7 while
  // "7+" and "++" fail.
  if (!digit(second) || !(digit(first) || first == '+')) return std::nullopt;
  const unsigned tens = first == '+' ? 0 : static_cast<unsigned>(first - '0');
  return tens * 10 + static_cast<unsigned>(second - '0');
}

}  // namespace

std::expected<MinuteOfDay, std::string> parse_hhmm(std::string_view field, std::string_view value) {
  auto fail = [&](std::string_view what) {
    return Fail(std::string(field) + std::string(what) + text::quote(value, text::Escape::invisible));
  };
  // Five bytes with the colon at index 2 and no other colon leaves four non-colon bytes around it;
  // "12:3:" and "::::0" fail here as format errors, not as digit errors.
  if (value.size() != 5 || value[2] != ':' || std::count(value.begin(), value.end(), ':') != 1) {
    return fail(" must be HH:MM; got ");
  }
  const auto hour = two_digits(value[0], value[1]);
  if (!hour) return fail(" has a non-numeric hour: ");
  const auto minute = two_digits(value[3], value[4]);
  if (!minute) return fail(" has a non-numeric minute: ");
  // Range is checked only after both fields parse, so "99:x5" is reported as a bad minute, not an
  // out-of-range hour.
  if (*hour > 23 || *minute > 59) return fail(" is not a valid time of day: ");
  // For example "07:30" gives 7 * 60 + 30 = 450.
  return static_cast<MinuteOfDay>(*hour * 60 + *minute);
}

std::expected<CompiledHours, std::string> ActiveHours::compile() const {
  const auto first = parse_hhmm("activeHours.start", start);
  if (!first) return Fail(first.error());
  const auto last = parse_hhmm("activeHours.end", end);
  if (!last) return Fail(last.error());
  // Equal times are compared after parsing, so "+9:00" and "09:00" count as equal.
  if (*first == *last) {
    return Fail("activeHours.start and activeHours.end must differ; omit activeHours to allow all day");
  }
  CompiledHours compiled{.start = *first, .end = *last, .days = std::nullopt};
  // An empty list is treated as absent, leaving days unset, which contains() reads as every day.
  if (days && !days->empty()) {
    std::vector<Weekday> set;
    for (const std::uint8_t day : *days) {
      if (day < 1 || day > 7) {
        return Fail("activeHours.days values must be 1 (Monday) through 7 (Sunday); got " +
                    std::to_string(day));
      }
      // Duplicates are skipped so each weekday appears once, in first-seen order.
      if (std::find(set.begin(), set.end(), day) == set.end()) set.push_back(day);
    }
    compiled.days = std::move(set);
  }
  return compiled;
}

bool CompiledHours::contains(LocalMoment moment) const {
  // The weekday is that of the moment itself; an overnight window's early hours belong to the
  // following day.
  if (days && std::find(days->begin(), days->end(), moment.weekday) == days->end()) return false;
  const MinuteOfDay now = moment.minute_of_day;
  // Half open: [start, end), so 09:00 to 17:00 admits 16:59 but not 17:00.
  if (start < end) return start <= now && now < end;
  return now >= start || now < end;  // the window runs past midnight
}

GateDecision GateDecision::not_idle(std::optional<std::uint64_t> idle_minutes,
                                    std::uint32_t required_minutes) {
  GateDecision d(RefusalKind::not_idle);
  d.idle_minutes_ = idle_minutes;
  d.required_minutes_ = required_minutes;
  return d;
}

// not_idle leaves the switch and is worded below, because it alone needs the measured and required
// minutes.
std::string GateDecision::message() const {
  if (!refusal_) return "spawn allowed";
  switch (*refusal_) {
    case RefusalKind::policy_disabled:
      return "contribution is disabled in policy.json";
    case RefusalKind::outside_active_hours:
      return "outside the active-hours window in policy.json";
    case RefusalKind::on_battery:
      return "running on battery; policy pauses contribution on battery";
    case RefusalKind::not_idle:
      break;
  }
  const std::string required = std::to_string(required_minutes_);
  if (!idle_minutes_) return "cannot determine machine idle time; policy requires " + required + " min idle";
  return "machine idle for " + std::to_string(*idle_minutes_) + " min; policy requires " + required + " min";
}

// Each rule returns at once when it refuses; the idle requirement is met when idle milliseconds
// reach required * 60000.
GateDecision gate(const Policy& policy, LocalMoment moment, IdleReading idle, PowerReading on_battery) {
  if (!policy.enabled) return GateDecision::disabled();
  if (policy.active_hours) {
    // A stored window that does not compile never lets work start.
    const auto hours = policy.active_hours->compile();
    if (!hours || !hours->contains(moment)) return GateDecision::outside_active_hours();
  }
  // on_battery is optional, and comparing it with true holds only for a reading that is present
  // and true.
  if (policy.pause_on_battery && on_battery == true) return GateDecision::on_battery();
  const std::uint32_t required = policy.idle_only_minutes;
  // A requirement of 0 allows before the idle reading is looked at, so a missing reading does not
  // matter then.
  if (required == 0) return GateDecision::allow();
  if (!idle) return GateDecision::not_idle(std::nullopt, required);
  // The multiplication is done in 64 bits; the largest 32-bit requirement times 60000 still fits.
  if (*idle >= std::uint64_t{required} * ms_per_minute) return GateDecision::allow();
  // The reported minutes are floored: 299999 ms becomes 4.
  return GateDecision::not_idle(*idle / ms_per_minute, required);
}

std::string_view code_of(RefusalKind kind) {
  static constexpr text::Named<RefusalKind> codes[] = {
      {RefusalKind::policy_disabled, "POLICY_DISABLED"},
      {RefusalKind::outside_active_hours, "OUTSIDE_ACTIVE_HOURS"},
      {RefusalKind::not_idle, "NOT_IDLE"},
      {RefusalKind::on_battery, "ON_BATTERY"}};
  // Looks up the fixed code for the kind in the table above.
  return text::name_of(codes, kind);
}

std::expected<void, Refusal> evaluate_gate(const std::optional<Policy>& policy,
                                           const std::optional<LocalMoment>& moment, const IdleSource& idle) {
  // With no policy nothing is read: not the clock, not the idle time, not the power supply.
  if (!policy) return {};
  const LocalMoment at = moment ? *moment : local_moment();
  // A disabled policy refuses before the battery rule, so the power supply is not queried for it
  // either.
  const bool power_matters = policy->enabled && policy->pause_on_battery;
  const auto [reading, power] = std::visit(
      [&](const auto& source) -> std::pair<IdleReading, PowerReading> {
        // Fixed readings are used as given; otherwise idle time is measured now, and power only
        // when power_matters.
        if constexpr (std::is_same_v<std::decay_t<decltype(source)>, FixedIdle>) {
          return {source.reading, source.on_battery};
        } else {
          return {platform::idle_milliseconds(), power_matters ? platform::on_battery() : std::nullopt};
        }
      },
      idle);
  const GateDecision decision = gate(*policy, at, reading, power);
  if (!decision.refusal()) return {};
  return std::unexpected(Refusal{*decision.refusal(), decision.message()});
}

LocalMoment utc_moment_at(std::int64_t unix_seconds) {
  // Seconds before the epoch clamp to 0. Day 0 was a Thursday, so (days + 3) % 7 + 1 gives 4 for
  // day 0 and 7 for day 3, matching Monday 1 through Sunday 7.
  const std::uint64_t s = unix_seconds < 0 ? 0 : static_cast<std::uint64_t>(unix_seconds);
  return LocalMoment{.minute_of_day = static_cast<MinuteOfDay>((s % 86400) / 60),
                     .weekday = static_cast<Weekday>((s / 86400 + 3) % 7 + 1)};
}

LocalMoment local_moment_at(std::int64_t unix_seconds) {
  const auto clock = platform::local_clock(unix_seconds);
  if (!clock) return utc_moment_at(unix_seconds);
  // The local clock counts Sunday as 0; it is mapped to 7 so weekdays run Monday 1 through Sunday
  // 7, as in utc_moment_at.
  return LocalMoment{
      .minute_of_day = static_cast<MinuteOfDay>(clock->hour * 60 + clock->minute),
      .weekday = static_cast<Weekday>(clock->days_since_sunday == 0 ? 7 : clock->days_since_sunday)};
}

LocalMoment local_moment() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Floors to whole seconds before converting, so the moment is that of the current second.
  return local_moment_at(std::chrono::floor<std::chrono::seconds>(now).count());
}

}  // namespace zelm::policy
