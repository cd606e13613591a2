#pragma once

// What the model download's progress means for the owner: plain words for the engine's phrases, and the
// speed and time left, worked out from the progress readings and the moments they arrived.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

namespace zelm::bootstrap {

// The owner's words for a status phrase of the engine's progress stream ("pulling 6a0746a1ec1a" is
// "Downloading the model…", "verifying sha256 digest" is "Verifying…"); a phrase we do not know, or none,
// reads as downloading.
[[nodiscard]] const char* progress_words(std::string_view engine_status);

// Speed over the last readings of one download piece. The engine reports each piece of the model with a
// total of its own: a new total, or a count that goes down, starts the measure afresh.
class DownloadRate {
 public:
  using Clock = std::chrono::steady_clock;
  // The readings a speed is taken over, at most.
  static constexpr std::chrono::milliseconds window{10000};
  // The span of readings below which there is no speed yet: the first moments of a piece say little.
  static constexpr std::chrono::milliseconds min_span{2000};
  // Readings closer than this to the one before replace it, which keeps the count bounded however fast
  // the lines come.
  static constexpr std::chrono::milliseconds min_gap{100};

  void add(Clock::time_point at, std::uint64_t done, std::optional<std::uint64_t> total);
  void reset();
  // Bytes a second, rounded down; nothing while the readings span less than `min_span`.
  [[nodiscard]] std::optional<std::uint64_t> bytes_per_second() const;
  // Whole seconds left at that speed, rounded up; nothing without a speed above zero or a total.
  [[nodiscard]] std::optional<std::uint64_t> seconds_left() const;
  // How many readings are kept: at most window / min_gap + 2.
  [[nodiscard]] std::size_t kept() const { return readings_.size(); }

 private:
  struct Reading {
    Clock::time_point at;
    std::uint64_t done;
  };
  std::deque<Reading> readings_;
  std::optional<std::uint64_t> total_;
};

}  // namespace zelm::bootstrap
