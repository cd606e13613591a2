#pragma once

// Helpers for the work history's tests and benchmarks: a calendar whose
// local time is UTC, so hours and days fall on plain multiples.

#include <cstdint>
#include <ostream>

#include "history/ledger.hpp"

namespace zelm::testing {

inline std::int64_t floor_to(std::int64_t value, std::int64_t unit) {
  const std::int64_t q = value / unit;
  return (value % unit != 0 && value < 0 ? q - 1 : q) * unit;
}

inline history::Calendar utc_calendar() {
  return {.hour_start = [](std::int64_t ms) { return floor_to(ms, history::hour_ms); },
          .day_start = [](std::int64_t ms) { return floor_to(ms, history::day_ms); }};
}

}  // namespace zelm::testing

namespace zelm::history {

// Readable failures in GoogleTest.
inline void PrintTo(const Totals& t, std::ostream* out) {
  *out << "{earned " << t.earned_units << ", jobs " << t.jobs << ", tokens " << t.tokens << ", ms";
  for (const auto ms : t.ms) *out << " " << ms;
  *out << ", restarts " << t.restarts << "}";
}
inline void PrintTo(const Entry& e, std::ostream* out) {
  *out << "{level " << static_cast<int>(e.level) << ", start " << e.start_ms << ", ";
  PrintTo(e.totals, out);
  *out << "}";
}

}  // namespace zelm::history
