#pragma once

// The operating system's readings the core needs beyond the standard
// library: which system this is, the local calendar clock and the machine's
// idle time.

#include <cstdint>
#include <optional>

namespace zelm::platform {

// The kind of system this build runs on, for the few owner-facing texts that differ by system.
enum class System { gnu_linux, macos };
[[nodiscard]] System this_system();

// A broken-down local time, as the system's time-zone rules give it.
struct LocalClock {
  int hour = 0;               // 0..23
  int minute = 0;             // 0..59
  int days_since_sunday = 0;  // 0 = Sunday ... 6 = Saturday
};

// Converts seconds since the Unix epoch to local time (reentrant); nothing
// when the system cannot convert it (e.g. the year does not fit).
[[nodiscard]] std::optional<LocalClock> local_clock(std::int64_t unix_seconds);

// The first second of the local calendar day that holds the instant, in
// seconds since the Unix epoch: midnight, or the first moment of a day whose
// midnight a clock change skipped. Nothing when the system cannot convert it.
[[nodiscard]] std::optional<std::int64_t> local_day_start(std::int64_t unix_seconds);

// Milliseconds since the last user input on this machine, or nothing when the
// platform gives no usable value; idle.hpp says also where it came from.
[[nodiscard]] std::optional<std::uint64_t> idle_milliseconds();

// The one rule every platform's raw reading goes through: a reading that is
// not a number, infinite, negative (negative zero counts as zero) or at least
// 2^64 ms gives nothing; anything else is rounded toward zero.
[[nodiscard]] std::optional<std::uint64_t> idle_reading_from_millis(double milliseconds);
// For platforms that answer in seconds: the same after multiplying by 1000.
[[nodiscard]] std::optional<std::uint64_t> idle_reading_from_seconds(double seconds);

}  // namespace zelm::platform
