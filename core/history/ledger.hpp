#pragma once

// The work history's figures and the ledger that keeps them: minute buckets
// for the last 48 hours, local hours for 90 days and local days for ever,
// each level filled from the one below as it ages. Pure: the time and the
// time-zone rules are passed in.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace zelm::history {

// Where a worker's time went.
enum class Activity : std::uint8_t {
  working,  // on a job
  ready,    // running or starting, with no job
  paused,   // paused by the owner
  held,     // the owner wants work but the limits hold it
  stopped,  // stopped by the owner or by the limits
  error,    // gave up after failed restarts
};
inline constexpr std::size_t activity_count = 6;

// The figures of one stretch of time. Sums saturate, so no hostile count
// wraps around.
struct Totals {
  std::uint64_t earned_units = 0;
  std::uint64_t jobs = 0;
  std::uint64_t tokens = 0;
  std::array<std::uint64_t, activity_count> ms{};  // by Activity
  std::uint64_t restarts = 0;

  Totals& operator+=(const Totals& other);
  [[nodiscard]] std::uint64_t& ms_in(Activity activity) { return ms[static_cast<std::size_t>(activity)]; }
  [[nodiscard]] std::uint64_t ms_in(Activity activity) const {
    return ms[static_cast<std::size_t>(activity)];
  }
  [[nodiscard]] bool empty() const { return *this == Totals{}; }
  bool operator==(const Totals&) const = default;
};

enum class Level : std::uint8_t { minute, hour, day };
inline constexpr std::size_t level_count = 3;

// One change to the ledger: figures added to the bucket of a level that
// starts at `start_ms` (milliseconds since the epoch).
struct Entry {
  Level level = Level::minute;
  std::int64_t start_ms = 0;
  Totals totals;
  bool operator==(const Entry&) const = default;
};

// Local time as the history needs it: the start of the local hour and of
// the local day that hold an instant, in milliseconds since the epoch.
struct Calendar {
  std::function<std::int64_t(std::int64_t)> hour_start;
  std::function<std::int64_t(std::int64_t)> day_start;
};
// The machine's own time-zone rules.
[[nodiscard]] Calendar system_calendar();

inline constexpr std::int64_t minute_ms = 60'000;
inline constexpr std::int64_t hour_ms = 60 * minute_ms;
inline constexpr std::int64_t day_ms = 24 * hour_ms;
// How long the finer levels keep their buckets.
inline constexpr std::int64_t minutes_kept_ms = 48 * hour_ms;
inline constexpr std::int64_t hours_kept_ms = 90 * day_ms;

// Time spent in one activity, from one instant to a later one.
struct Span {
  std::int64_t from_ms = 0;
  std::int64_t to_ms = 0;
  Activity activity = Activity::ready;
  bool operator==(const Span&) const = default;
};

// The entries that record the span as the ledger stands at `now_ms`: minute
// pieces where the minute is less than 48 hours old, local hours where the
// hour is less than 90 days old, local days before that. Pieces of one
// bucket are merged.
[[nodiscard]] std::vector<Entry> spread(const Span& span, std::int64_t now_ms, const Calendar& calendar);

// The bucket (level and start, no figures) that holds an instant at `now_ms`.
[[nodiscard]] Entry bucket_at(std::int64_t at_ms, std::int64_t now_ms, const Calendar& calendar);

// What the history command answers for: hour buckets for the last day and
// the last 48 hours, day buckets for the last week, month (30 days) and year
// (365 days); the last bucket holds the present.
enum class Range : std::uint8_t { day, last_48_hours, week, month, year };
// "day", "48h", "week", "month", "year".
[[nodiscard]] std::optional<Range> range_from_name(std::string_view name);
[[nodiscard]] std::string_view range_name(Range range);

struct Bucket {
  std::int64_t start_ms = 0;
  Totals totals;
  bool operator==(const Bucket&) const = default;
};

class Ledger {
 public:
  explicit Ledger(Calendar calendar);

  void apply(const Entry& entry);
  // Moves minute buckets older than 48 hours into their local hour, and hour
  // buckets older than 90 days into their local day.
  void roll_up(std::int64_t now_ms);
  // Every bucket of the range, oldest first, each starting at a local
  // boundary and empty where nothing was recorded; `pending` (time not yet
  // recorded) is counted where it falls.
  [[nodiscard]] std::vector<Bucket> query(Range range, std::int64_t now_ms,
                                          const std::optional<Span>& pending = std::nullopt) const;
  // Every bucket as an entry, level by level, oldest first.
  [[nodiscard]] std::vector<Entry> entries() const;
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] const Calendar& calendar() const { return calendar_; }

 private:
  Calendar calendar_;
  std::array<std::map<std::int64_t, Totals>, level_count> levels_;
};

// {"range", "buckets": [{"start", "earnedUnits", "jobs", "tokens", "workingMs", "readyMs", "heldMs",
// "pausedMs", "stoppedMs", "errorMs", "restarts"}, ...]}
[[nodiscard]] json::Ordered to_json(Range range, const std::vector<Bucket>& buckets);

}  // namespace zelm::history
