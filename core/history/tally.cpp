/*
 * Turns one look at the worker into history: counter gains since each counter's last reading, time
 * spent in the activity seen at the previous look, and new restarts. take first calls close, which
 * turns the time since the previous look into entries spread over calendar buckets. It then adds
 * this look's gains and restarts to the bucket at the look's wall time. Tally keeps two pieces of
 * state between calls: the counters' Baseline and the Last look (monotonic time, activity, restart
 * count, watch number). pending measures the open span from that state.
 */
#include "history/tally.hpp"

#include <algorithm>
#include <utility>

namespace zelm::history {
namespace {

// The gain of one counter; the baseline moves to the reading either way.
template <class T>
std::uint64_t gain(std::optional<T>& last, T now) {
  // The baseline moves even when nothing is counted, so a lower reading becomes the start of a new
  // series: 1000 then 0 gains 0, and a later 25 gains 25.
  const std::optional<T> before = std::exchange(last, now);
  if (!before || now < *before) return 0;
  // Both fit in 64 bits and now >= before, so the difference fits unsigned.
  return static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(*before);
}

}  // namespace

Totals advance(Baseline& baseline, const Reading& reading) {
  Totals out;
  // A reading without a wallet leaves the earnings baseline untouched, so 500, then no wallet,
  // then 550 still gains 50.
  if (reading.earned_units) out.earned_units = gain(baseline.earned_units, *reading.earned_units);
  out.jobs = gain(baseline.jobs, reading.jobs);
  out.tokens = gain(baseline.tokens, reading.tokens);
  return out;
}

Activity activity_of(supervisor::State state, bool held, std::optional<std::string_view> worker_state) {
  switch (state) {
    case supervisor::State::starting:
      return Activity::ready;
    case supervisor::State::running:
      // An absent answer counts as ready, not working.
      return worker_state && *worker_state != "IDLE" ? Activity::working : Activity::ready;
    case supervisor::State::paused:
      return held ? Activity::held : Activity::paused;
    case supervisor::State::down:
      return Activity::stopped;
    case supervisor::State::error:
      return Activity::error;
  }
  // Reached only for a state value outside the listed enumerators.
  return Activity::ready;
}

Change Tally::take(const Look& look, const Calendar& calendar) {
  // The time since the previous look goes to the previous activity, so it is closed before this
  // look's counters and restarts are added.
  Change change = close(look.wall_ms, look.steady_ms, calendar);
  Totals at_look;
  if (look.reading) {
    const Baseline before = baseline_;
    at_look = advance(baseline_, *look.reading);
    // The baseline is reported only when it moved, so a look with the same counters leaves
    // Change::baseline empty.
    if (baseline_ != before) change.baseline = baseline_;
  }
  // A new supervisor starts counting at 0; a count that fell was reset (by
  // a long run or the owner) and counts again from 0.
  const std::uint32_t seen = last_ && last_->watch == look.watch ? last_->restarts : 0;
  // When the count falls, the whole new count is taken as new restarts: 2 then 0 adds 0, and a
  // following 1 adds 1.
  at_look.restarts = look.restarts >= seen ? look.restarts - seen : look.restarts;
  if (!at_look.empty()) {
    // This look's gains join the last spread entry when both fall in the same bucket, instead of
    // making a second entry for that bucket.
    Entry entry = bucket_at(look.wall_ms, look.wall_ms, calendar);
    auto& entries = change.entries;
    if (!entries.empty() && entries.back().level == entry.level &&
        entries.back().start_ms == entry.start_ms) {
      entries.back().totals += at_look;
    } else {
      entry.totals = at_look;
      entries.push_back(std::move(entry));
    }
  }
  last_ = Last{look.steady_ms, look.activity, look.restarts, look.watch};
  return change;
}

std::optional<Span> Tally::pending(std::int64_t wall_ms, std::int64_t steady_ms) const {
  if (!last_) return std::nullopt;
  // Clamped so a monotonic reading earlier than the last look gives an empty span, not a negative
  // one.
  const std::int64_t took = std::max<std::int64_t>(0, steady_ms - last_->steady_ms);
  return Span{wall_ms - took, wall_ms, last_->activity};
}

Change Tally::close(std::int64_t wall_ms, std::int64_t steady_ms, const Calendar& calendar) {
  Change change;
  if (const auto span = pending(wall_ms, steady_ms)) change.entries = spread(*span, wall_ms, calendar);
  // Moving the last look's monotonic time forward keeps closed time from being counted again. max
  // keeps a backward reading from reopening time that is already closed.
  if (last_) last_->steady_ms = std::max(last_->steady_ms, steady_ms);
  return change;
}

}  // namespace zelm::history
