#pragma once

// What the recorder makes of its looks at the worker: the counters' gains
// since the last reading (each counter a series that starts anew when it
// goes backwards), the time spent in each activity, and the restarts.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "history/ledger.hpp"
#include "supervisor/machine.hpp"

namespace zelm::history {

// The worker's counters at one reading.
struct Reading {
  std::optional<std::int64_t> earned_units;  // the wallet's lifetime figure; absent without a wallet
  std::uint64_t jobs = 0;
  std::uint64_t tokens = 0;
  bool operator==(const Reading&) const = default;
};

// Where each counter's series stands: its last reading.
struct Baseline {
  std::optional<std::int64_t> earned_units;
  std::optional<std::uint64_t> jobs;
  std::optional<std::uint64_t> tokens;
  bool operator==(const Baseline&) const = default;
};

// What the reading adds since the baseline, which moves to the reading. A
// counter read for the first time, or lower than its last reading (a new
// worker after a revocation, a reset), starts a new series there: nothing is
// counted for it, and nothing is ever negative.
[[nodiscard]] Totals advance(Baseline& baseline, const Reading& reading);

// The activity of a worker in this supervisor state; `worker_state` is what
// a running worker answered ("IDLE" is ready, any other state is on a job).
[[nodiscard]] Activity activity_of(supervisor::State state, bool held,
                                   std::optional<std::string_view> worker_state);

// One look at the watched worker.
struct Look {
  std::int64_t wall_ms = 0;    // milliseconds since the epoch
  std::int64_t steady_ms = 0;  // a monotonic clock: how long things took
  Activity activity = Activity::ready;
  std::optional<Reading> reading;  // when the worker answered
  std::uint32_t restarts = 0;      // the supervisor's count of restarts in a row
  std::uint64_t watch = 0;         // which supervisor: a new number for every one watched
};

// What one look changes.
struct Change {
  std::vector<Entry> entries;
  std::optional<Baseline> baseline;  // when it moved
  [[nodiscard]] bool empty() const { return entries.empty() && !baseline; }
};

class Tally {
 public:
  explicit Tally(Baseline baseline = {}) : baseline_(std::move(baseline)) {}

  // Records the time since the previous look in the activity seen then
  // (measured on the monotonic clock, so a wall clock set forward or back
  // adds no time), the counters' gains and new restarts at this look.
  [[nodiscard]] Change take(const Look& look, const Calendar& calendar);
  // The time since the last look, ending at `wall_ms`; nothing before the
  // first look or after close.
  [[nodiscard]] std::optional<Span> pending(std::int64_t wall_ms, std::int64_t steady_ms) const;
  // Records the time since the last look, as if a look with nothing new
  // had been taken now (the end of recording).
  [[nodiscard]] Change close(std::int64_t wall_ms, std::int64_t steady_ms, const Calendar& calendar);

  [[nodiscard]] const Baseline& baseline() const { return baseline_; }

 private:
  struct Last {
    std::int64_t steady_ms = 0;
    Activity activity = Activity::ready;
    std::uint32_t restarts = 0;
    std::uint64_t watch = 0;
  };

  Baseline baseline_;
  std::optional<Last> last_;
};

}  // namespace zelm::history
