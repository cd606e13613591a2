/*
 * Table tests of progress_words and DownloadRate. Each rate case feeds its readings to a fresh
 * DownloadRate at offsets from a zero time point and compares the speed and the time left. It then
 * checks that reset leaves no speed. A last test feeds a reading every millisecond to check the
 * speed and that few readings are kept.
 */
#include "bootstrap/progress.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelm::bootstrap {
namespace {

using namespace std::chrono_literals;

// "pulling manifest twice" misses the whole-phrase entry and lands on the "pulling " prefix.
// "Success" shows that matching is case-sensitive, since it falls to the default.
TEST(ProgressWords, PutTheEnginesPhrasesInTheOwnersWords) {
  const std::pair<const char*, const char*> cases[] = {
      {"pulling manifest", "Preparing the download…"},
      {"pulling 6a0746a1ec1a", "Downloading the model…"},
      {"pulling manifest twice", "Downloading the model…"},
      {"downloading", "Downloading the model…"},
      {"verifying sha256 digest", "Verifying…"},
      {"writing manifest", "Saving the model…"},
      {"removing any unused layers", "Cleaning up…"},
      {"success", "Checking the model…"},
      {"", "Downloading the model…"},
      {"something new", "Downloading the model…"},
      {"Success", "Downloading the model…"},
  };
  for (const auto& [phrase, words] : cases) {
    SCOPED_TRACE(phrase);
    EXPECT_STREQ(progress_words(phrase), words);
  }
}

TEST(DownloadRate, TakesTheSpeedOverTheLastSecondsOfOnePiece) {
  using Clock = DownloadRate::Clock;
  // The clock's epoch; only the differences between readings matter.
  const Clock::time_point t0{};
  struct Reading {
    std::chrono::milliseconds at;
    std::uint64_t done;
    std::optional<std::uint64_t> total;
  };
  struct Case {
    const char* name;
    std::vector<Reading> readings;
    std::optional<std::uint64_t> speed;
    std::optional<std::uint64_t> left;
  };
  // In "the new piece after two seconds", the measure starts over at 4000 ms when the total
  // changes. After that, 2000 bytes in 2 s is 1000 a second, and the 3000 bytes left take 3 s. In
  // "the window", only the readings at 11000 and 21000 ms stay: 1000 bytes in 10 s is 100 a
  // second, and 48000 left is 480 s. "stalled" has a speed of 0 and so no time left.
  const Case cases[] = {
      {"nothing yet", {}, {}, {}},
      {"one reading", {{0ms, 0, 1000}}, {}, {}},
      {"less than two seconds", {{0ms, 0, 1000}, {1999ms, 500, 1000}}, {}, {}},
      {"two seconds", {{0ms, 0, 1000}, {2000ms, 500, 1000}}, 250, 2},
      {"the time left is rounded up", {{0ms, 0, 1000}, {3000ms, 600, 1000}}, 200, 2},
      {"no total, no time left", {{0ms, 0, {}}, {2000ms, 500, {}}}, 250, {}},
      {"stalled", {{0ms, 100, 1000}, {5000ms, 100, 1000}}, 0, {}},
      {"done", {{0ms, 0, 1000}, {2000ms, 1000, 1000}}, 500, 0},
      {"a new piece starts afresh", {{0ms, 0, 1000}, {3000ms, 900, 1000}, {4000ms, 10, 5000}}, {}, {}},
      {"the new piece after two seconds",
       {{0ms, 0, 1000}, {3000ms, 900, 1000}, {4000ms, 0, 5000}, {6000ms, 2000, 5000}},
       1000,
       3},
      {"a count that goes down starts afresh",
       {{0ms, 0, 1000}, {3000ms, 600, 1000}, {4000ms, 100, 1000}},
       {},
       {}},
      // Only the last ten seconds count: a fast start no longer lifts a slow present.
      {"the window",
       {{0ms, 0, 100000}, {1000ms, 50000, 100000}, {11000ms, 51000, 100000}, {21000ms, 52000, 100000}},
       100,
       480},
      {"the newest reading counts even when close to the one before",
       {{0ms, 0, 1000}, {2000ms, 100, 1000}, {2050ms, 400, 1000}, {2080ms, 500, 1000}},
       240,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadRate rate;
    for (const auto& r : c.readings) rate.add(t0 + r.at, r.done, r.total);
    EXPECT_EQ(rate.bytes_per_second(), c.speed);
    EXPECT_EQ(rate.seconds_left(), c.left);
    // Reset must empty the readings whatever the case left in them.
    rate.reset();
    EXPECT_EQ(rate.bytes_per_second(), std::nullopt);
  }
}

TEST(DownloadRate, KeepsFewReadingsHoweverFastTheyCome) {
  // A reading every millisecond for a minute: the speed stays that of the last ten seconds.
  DownloadRate rate;
  const DownloadRate::Clock::time_point t0{};
  for (std::uint64_t ms = 0; ms <= 60000; ++ms)
    rate.add(t0 + std::chrono::milliseconds(ms), ms * 10, 10000000);
  // Ten bytes each millisecond is 10000 a second. At 60000 ms, 600000 of 10000000 bytes are done,
  // so the 9400000 left take 940 s.
  EXPECT_EQ(rate.bytes_per_second(), 10000u);
  EXPECT_EQ(rate.seconds_left(), 940u);
  // The bound is window / min_gap + 2 = 102. Replacing close readings spaces the kept ones about
  // 100 ms apart, and the window trims the older ones.
  EXPECT_LE(rate.kept(), 102u);
}

}  // namespace
}  // namespace zelm::bootstrap
