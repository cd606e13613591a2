#pragma once

// A believable worker without a network: a job cycle, counters, a wallet and
// a daily chat allowance, all derived from the time since start so that a
// given moment always gives the same answer.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zelm::devworker {

struct SimulationSettings {
  std::string model = "lfm3";
  std::optional<std::string> pinned_state;
  bool wallet = true;
  std::uint64_t chat_limit = 10;
};

// Phases of one job cycle, in milliseconds.
inline constexpr std::uint64_t idle_ms = 2000;
inline constexpr std::uint64_t reserved_ms = 500;
inline constexpr std::uint64_t loading_ms = 1000;
inline constexpr std::uint64_t executing_ms = 2500;
inline constexpr std::uint64_t cycle_ms = idle_ms + reserved_ms + loading_ms + executing_ms;
inline constexpr std::uint64_t tokens_per_second = 48;
inline constexpr std::int64_t reward_units = 25;
inline constexpr std::int64_t enrollment_bonus_units = 500;
inline constexpr std::size_t recent_events = 5;

// The status body at `elapsed_ms` after a start at wall-clock `start_wall_ms`.
[[nodiscard]] nlohmann::ordered_json status_at(const SimulationSettings& settings, std::uint64_t elapsed_ms,
                                               std::int64_t start_wall_ms);

// The state name at `elapsed_ms` (ignoring any pinned state).
[[nodiscard]] const char* state_at(std::uint64_t elapsed_ms);

// Milliseconds from `elapsed_ms` until the next state change.
[[nodiscard]] std::uint64_t ms_until_next_state(std::uint64_t elapsed_ms);

// "2024-05-01T12:00:00.123Z"
[[nodiscard]] std::string iso_utc(std::int64_t wall_ms);

// Free chat messages per UTC day.
class ChatAllowance {
 public:
  explicit ChatAllowance(std::uint64_t limit) : limit_(limit) {}

  // Uses one message at wall-clock `wall_ms`; returns what is left, or
  // nothing when today's messages are used up.
  std::optional<std::uint64_t> take(std::int64_t wall_ms);
  std::uint64_t limit() const { return limit_; }

 private:
  std::mutex mutex_;
  std::uint64_t limit_;
  std::uint64_t used_ = 0;
  std::int64_t day_ = -1;
};

}  // namespace zelm::devworker
