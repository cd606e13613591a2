/*
 * Turns the engine's streamed pull replies into what the owner sees. read_progress_line parses one
 * JSON line into a skip, a progress reading or an error, and progress_words maps the reading's
 * status phrase to the owner's words through an ordered table. DownloadRate is fed the timed byte
 * counts of the current piece through add. From the oldest and newest readings it keeps, it gives
 * a speed and the seconds left.
 */
#include "bootstrap/progress.hpp"

#include <cmath>
#include <limits>

#include "bootstrap/replies.hpp"
#include "json/json.hpp"
#include "text/text.hpp"

namespace zelm::bootstrap {
namespace {

constexpr const char* downloading = "Downloading the model\u2026";

struct Words {
  std::string_view phrase;
  bool whole;  // the phrase is the whole status; otherwise its beginning
  const char* words;
};

// The engine's phrases, first match wins: "pulling manifest" before any "pulling <digest>".
constexpr Words words_table[] = {
    {"pulling manifest", true, "Preparing the download\u2026"},
    {"pulling ", false, downloading},
    {"downloading", false, downloading},
    {"verifying", false, "Verifying\u2026"},
    {"writing manifest", true, "Saving the model\u2026"},
    {"removing", false, "Cleaning up\u2026"},
    {"success", true, "Checking the model\u2026"},
};

double seconds_between(DownloadRate::Clock::time_point from, DownloadRate::Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

// Walks the table in order and returns the first match, exact for whole entries and by prefix
// otherwise. Matching is case-sensitive, so "Success" falls to the default, while "pulling
// manifest twice" misses the whole entry and takes the "pulling " prefix.
const char* progress_words(std::string_view engine_status) {
  for (const auto& w : words_table) {
    if (w.whole ? engine_status == w.phrase : engine_status.starts_with(w.phrase)) return w.words;
  }
  return downloading;
}

ProgressLine read_progress_line(std::string_view line) {
  line = zelm::text::trim_white_space(line);
  if (line.empty()) return {};
  const auto parsed = json::parse_strict(line);
  if (!parsed) return {};
  // A line that parses but is not an object still counts as progress, with no phrase and no
  // counts.
  ProgressLine out{ProgressLine::Kind::progress, {}, {}, {}};
  if (!parsed->is_object()) return out;
  // A string "error" wins over every other field of the line.
  if (const auto error = parsed->find("error"); error != parsed->end() && error->is_string()) {
    return {ProgressLine::Kind::error, error->get<std::string>(), {}, {}};
  }
  if (const auto status = parsed->find("status"); status != parsed->end() && status->is_string()) {
    out.text = status->get<std::string>();
  }
  if (const auto completed = parsed->find("completed"); completed != parsed->end()) {
    out.completed = json::as_u64(*completed);
  }
  if (const auto total = parsed->find("total"); total != parsed->end()) out.total = json::as_u64(*total);
  return out;
}

void DownloadRate::add(Clock::time_point at, std::uint64_t done, std::optional<std::uint64_t> total) {
  // A changed total, including one that appears or disappears, or a count below the newest one
  // means another piece, so the readings start over. This keeps done from ever falling between the
  // kept readings.
  if (total != total_ || (!readings_.empty() && done < readings_.back().done)) readings_.clear();
  total_ = total;
  // The newest reading always stands; one that came too soon after the reading before it gives way to
  // the next.
  if (readings_.size() >= 2 && readings_.back().at - readings_[readings_.size() - 2].at < min_gap) {
    // Example: readings at 0, 2000 and 2050 ms, then one at 2080. The one at 2050 came only 50 ms
    // after 2000, so it is dropped and 2080 takes its place.
    readings_.pop_back();
  }
  // After the push, the front is dropped while the second reading lies at least `window` before
  // this one, and two readings always stay. With readings at 0, 1000 and 11000 ms, the one at 0
  // goes.
  readings_.push_back({at, done});
  while (readings_.size() > 2 && at - readings_[1].at >= window) readings_.pop_front();
}

void DownloadRate::reset() {
  readings_.clear();
  total_.reset();
}

std::optional<std::uint64_t> DownloadRate::bytes_per_second() const {
  if (readings_.size() < 2) return std::nullopt;
  const Reading& first = readings_.front();
  const Reading& last = readings_.back();
  if (last.at - first.at < min_span) return std::nullopt;
  // The divisor is at least min_span, and done never falls from front to back, so the difference
  // cannot wrap.
  const double rate = static_cast<double>(last.done - first.done) / seconds_between(first.at, last.at);
  // Converting a double this large to uint64_t is undefined, so the speed is capped instead.
  if (rate >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(rate);
}

std::optional<std::uint64_t> DownloadRate::seconds_left() const {
  const auto rate = bytes_per_second();
  if (!rate || *rate == 0 || !total_) return std::nullopt;
  const std::uint64_t done = readings_.back().done;
  // A count at or past the total leaves nothing, and it also keeps the subtraction below from
  // wrapping.
  if (done >= *total_) return 0;
  // Example: 500 of 1000 bytes at 240 a second is 2.08 seconds, reported as 3.
  return static_cast<std::uint64_t>(
      std::ceil(static_cast<double>(*total_ - done) / static_cast<double>(*rate)));
}

}  // namespace zelm::bootstrap
