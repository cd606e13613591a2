/*
 * Keeps work totals in three maps of buckets keyed by start time, at the minute, local-hour and
 * local-day levels, and answers range queries over them. spread cuts one activity's span into
 * bucket pieces at the level its time calls for, and apply adds entries into the maps. roll_up
 * folds minutes older than the minute horizon into their local hour, and hours older than the hour
 * horizon into their local day. query lays out the range's bucket edges from the Calendar and sums
 * every level's buckets that start inside each one, adding a pending span on top without storing
 * it. The Calendar's hour_start and day_start decide every local boundary; system_calendar falls
 * back to epoch-aligned units when the platform gives no answer.
 */
#include "history/ledger.hpp"

#include <algorithm>
#include <utility>

#include "platform/platform.hpp"
#include "platform/saturating.hpp"
#include "text/names.hpp"

namespace zelm::history {
namespace {

using platform::saturating_add;

// Division rounding toward minus infinity, for instants before the epoch.
std::int64_t floor_to(std::int64_t value, std::int64_t unit) {
  // Example: floor_to(-1, 60000) gets q = 0 and a remainder of -1, so it returns -60000, the start
  // of the minute that holds -1. Plain division would give 0.
  const std::int64_t q = value / unit;
  return (value % unit != 0 && value < 0 ? q - 1 : q) * unit;
}

// The first instant at or after `at` that is a multiple of a minute.
std::int64_t ceil_to_minute(std::int64_t at) {
  // Example: 60001 floors to 60000 and rounds up to 120000, while 60000 stays as it is.
  const std::int64_t down = floor_to(at, minute_ms);
  return down == at ? at : down + minute_ms;
}

// The start of the next local hour or day: the calendar's boundary after
// `start`, or a plain hour or day later when the calendar gives none.
std::int64_t next_hour(const Calendar& calendar, std::int64_t start) {
  // Asking for the hour start one hour after start finds the next boundary even across a clock
  // change. A result that is not after start means the calendar gave nothing usable.
  const std::int64_t next = calendar.hour_start(start + hour_ms);
  return next > start ? next : start + hour_ms;
}
std::int64_t next_day(const Calendar& calendar, std::int64_t start) {
  // A local day lasts 23 to 25 hours: 26 hours after its start is in the next one.
  const std::int64_t next = calendar.day_start(start + 26 * hour_ms);
  return next > start ? next : start + day_ms;
}

// The earliest instants whose minute, and whose local hour, are still kept at `now`.
struct Horizons {
  std::int64_t minutes;
  std::int64_t hours;
};
// The minute horizon is the first whole minute at or after now minus minutes_kept_ms. The hour
// horizon is the first local hour start at or after now minus hours_kept_ms. So only whole hours
// are kept, and an hour that began before the edge rolls into its day.
Horizons horizons(std::int64_t now_ms, const Calendar& calendar) {
  const std::int64_t hour_edge = now_ms - hours_kept_ms;
  const std::int64_t hour = calendar.hour_start(hour_edge);
  return {ceil_to_minute(now_ms - minutes_kept_ms), hour >= hour_edge ? hour : next_hour(calendar, hour)};
}

// How many buckets a range has, and whether they are local hours (else local days); in the order of Range.
struct RangeShape {
  std::size_t count;
  bool hours;
};
// Indexed by the Range's value; the rows line up with day, 48 hours, week, month and year, as
// range_names lists them.
constexpr RangeShape range_shapes[] = {{24, true}, {48, true}, {7, false}, {30, false}, {365, false}};

// The starts of the range's buckets and the end of the last: n + 1 instants.
std::vector<std::int64_t> boundaries(Range range, std::int64_t now_ms, const Calendar& calendar) {
  const auto [count, hours] = range_shapes[static_cast<std::size_t>(range)];
  const std::int64_t unit = hours ? hour_ms : day_ms;
  // For the day range there are 25 edges. edges[23] is the start of the current local hour and
  // edges[24] the start of the next. Each earlier edge is the local start of the unit holding one
  // millisecond before the edge after it.
  std::vector<std::int64_t> edges(count + 1);
  const std::int64_t last = hours ? calendar.hour_start(now_ms) : calendar.day_start(now_ms);
  edges[count - 1] = last;
  edges[count] = hours ? next_hour(calendar, last) : next_day(calendar, last);
  for (std::size_t i = count - 1; i > 0; --i) {
    const std::int64_t before = edges[i] - 1;
    const std::int64_t start = hours ? calendar.hour_start(before) : calendar.day_start(before);
    // When the calendar gives no earlier start, stepping back a plain hour or day keeps the edges
    // strictly increasing, which query's scan relies on.
    edges[i - 1] = start < edges[i] ? start : edges[i] - unit;
  }
  return edges;
}

}  // namespace

// Each sum saturates at the type's maximum instead of wrapping, so adding totals never makes them
// smaller.
Totals& Totals::operator+=(const Totals& other) {
  earned_units = saturating_add(earned_units, other.earned_units);
  jobs = saturating_add(jobs, other.jobs);
  tokens = saturating_add(tokens, other.tokens);
  for (std::size_t i = 0; i < activity_count; ++i) ms[i] = saturating_add(ms[i], other.ms[i]);
  restarts = saturating_add(restarts, other.restarts);
  return *this;
}

Calendar system_calendar() {
  return {
      .hour_start =
          [](std::int64_t at_ms) {
            // The local hour starts where the local clock's minute is zero, so the minute start
            // minus that minute gives the hour start even in zones offset by part of an hour.
            // Seconds are floored so that instants before the epoch map to the right second;
            // without a local clock, the result is the epoch-aligned hour.
            const std::int64_t minute = floor_to(at_ms, minute_ms);
            const auto clock = platform::local_clock(floor_to(at_ms, 1000) / 1000);
            return clock ? minute - clock->minute * minute_ms : floor_to(at_ms, hour_ms);
          },
      .day_start =
          [](std::int64_t at_ms) {
            // local_day_start answers in seconds, which are scaled back to milliseconds. Without
            // an answer, days fall on epoch-aligned 24-hour units.
            const auto start = platform::local_day_start(floor_to(at_ms, 1000) / 1000);
            return start ? *start * 1000 : floor_to(at_ms, day_ms);
          },
  };
}

// The level follows age: at or after the minute horizon the bucket is the floored minute, at or
// after the hour horizon it is the local hour, and otherwise the local day. Totals start empty.
Entry bucket_at(std::int64_t at_ms, std::int64_t now_ms, const Calendar& calendar) {
  const Horizons kept = horizons(now_ms, calendar);
  if (at_ms >= kept.minutes) return {Level::minute, floor_to(at_ms, minute_ms), {}};
  if (at_ms >= kept.hours) return {Level::hour, calendar.hour_start(at_ms), {}};
  return {Level::day, calendar.day_start(at_ms), {}};
}

// Example at the minute level: a span from 30000 to 120000 gives a minute at 0 holding 30000 ms
// and a minute at 60000 holding 60000 ms. Hour and day pieces end at the next horizon, so the rest
// of the span falls into finer buckets. A piece landing in the bucket just emitted is merged into
// it.
std::vector<Entry> spread(const Span& span, std::int64_t now_ms, const Calendar& calendar) {
  std::vector<Entry> out;
  const Horizons kept = horizons(now_ms, calendar);
  for (std::int64_t at = span.from_ms; at < span.to_ms;) {
    Entry bucket = bucket_at(at, now_ms, calendar);
    std::int64_t end = 0;
    switch (bucket.level) {
      case Level::minute:
        end = bucket.start_ms + minute_ms;
        break;
      case Level::hour:
        end = std::min(next_hour(calendar, bucket.start_ms), kept.minutes);
        break;
      case Level::day:
        end = std::min(next_day(calendar, bucket.start_ms), kept.hours);
        break;
    }
    if (end <= at) end = at + minute_ms;  // a calendar that goes nowhere still moves on
    end = std::min(end, span.to_ms);
    const auto ms = static_cast<std::uint64_t>(end - at);
    if (!out.empty() && out.back().level == bucket.level && out.back().start_ms == bucket.start_ms) {
      out.back().totals.ms_in(span.activity) += ms;
    } else {
      bucket.totals.ms_in(span.activity) = ms;
      out.push_back(std::move(bucket));
    }
    at = end;
  }
  return out;
}

constexpr text::Named<Range> range_names[] = {{Range::day, "day"},
                                              {Range::last_48_hours, "48h"},
                                              {Range::week, "week"},
                                              {Range::month, "month"},
                                              {Range::year, "year"}};

std::optional<Range> range_from_name(std::string_view name) { return text::value_named(range_names, name); }

std::string_view range_name(Range range) { return text::name_of(range_names, range); }

Ledger::Ledger(Calendar calendar) : calendar_(std::move(calendar)) {}

// Entries with the same level and start are added together, so replaying frames that repeat a
// bucket sums them.
void Ledger::apply(const Entry& entry) {
  levels_[static_cast<std::size_t>(entry.level)][entry.start_ms] += entry.totals;
}

// Minutes go first, so hours they create that are already past the hour horizon move to days in
// the same call. Each map is walked from its oldest key.
void Ledger::roll_up(std::int64_t now_ms) {
  const Horizons kept = horizons(now_ms, calendar_);
  auto& minutes = levels_[static_cast<std::size_t>(Level::minute)];
  auto& hours = levels_[static_cast<std::size_t>(Level::hour)];
  auto& days = levels_[static_cast<std::size_t>(Level::day)];
  while (!minutes.empty() && minutes.begin()->first < kept.minutes) {
    hours[calendar_.hour_start(minutes.begin()->first)] += minutes.begin()->second;
    minutes.erase(minutes.begin());
  }
  while (!hours.empty() && hours.begin()->first < kept.hours) {
    days[calendar_.day_start(hours.begin()->first)] += hours.begin()->second;
    hours.erase(hours.begin());
  }
}

// Entries outside the span from the first edge to the last are skipped. Because the edges
// increase, the bucket index only moves forward within each level. Example for pending: a span
// from 10:30 to 11:15 adds 30 minutes to the 10:00 bucket and 15 minutes to the 11:00 one.
std::vector<Bucket> Ledger::query(Range range, std::int64_t now_ms,
                                  const std::optional<Span>& pending) const {
  const std::vector<std::int64_t> edges = boundaries(range, now_ms, calendar_);
  std::vector<Bucket> out(edges.size() - 1);
  for (std::size_t i = 0; i < out.size(); ++i) out[i].start_ms = edges[i];
  // Buckets and edges are both in time order: one pass per level.
  for (const auto& level : levels_) {
    std::size_t i = 0;
    for (auto it = level.lower_bound(edges.front()); it != level.end() && it->first < edges.back(); ++it) {
      while (it->first >= edges[i + 1]) ++i;
      out[i].totals += it->second;
    }
  }
  if (pending) {
    for (std::size_t i = 0; i < out.size(); ++i) {
      const std::int64_t from = std::max(pending->from_ms, edges[i]);
      const std::int64_t to = std::min(pending->to_ms, edges[i + 1]);
      if (to > from) out[i].totals.ms_in(pending->activity) += static_cast<std::uint64_t>(to - from);
    }
  }
  return out;
}

// Minutes first, then hours, then days, each in start order. This is the list a rewrite stores,
// and applying it to an empty ledger rebuilds the same maps.
std::vector<Entry> Ledger::entries() const {
  std::vector<Entry> out;
  out.reserve(size());
  for (std::size_t level = 0; level < level_count; ++level) {
    for (const auto& [start, totals] : levels_[level])
      out.push_back({static_cast<Level>(level), start, totals});
  }
  return out;
}

std::size_t Ledger::size() const {
  std::size_t n = 0;
  for (const auto& level : levels_) n += level.size();
  return n;
}

// Each bucket becomes an object holding its start and every total under a camelCase key, with one
// ms key per activity. The list goes under "buckets", beside the range's name.
json::Ordered to_json(Range range, const std::vector<Bucket>& buckets) {
  json::Ordered list = json::Ordered::array();
  for (const Bucket& b : buckets) {
    const Totals& t = b.totals;
    json::Ordered item = json::Ordered::object();
    item["start"] = b.start_ms;
    item["earnedUnits"] = t.earned_units;
    item["jobs"] = t.jobs;
    item["tokens"] = t.tokens;
    item["workingMs"] = t.ms_in(Activity::working);
    item["readyMs"] = t.ms_in(Activity::ready);
    item["heldMs"] = t.ms_in(Activity::held);
    item["pausedMs"] = t.ms_in(Activity::paused);
    item["stoppedMs"] = t.ms_in(Activity::stopped);
    item["errorMs"] = t.ms_in(Activity::error);
    item["restarts"] = t.restarts;
    list.push_back(std::move(item));
  }
  json::Ordered out = json::Ordered::object();
  out["range"] = range_name(range);
  out["buckets"] = std::move(list);
  return out;
}

}  // namespace zelm::history
