// The history file as the app reads it back: never a crash; whatever reads
// is written again as one frame that reads back to the same entries and
// baseline, and goes into a ledger that answers a year.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "history/journal.hpp"
#include "history/ledger.hpp"

namespace {

std::int64_t floor_to(std::int64_t value, std::int64_t unit) {
  const std::int64_t q = value / unit;
  return (value % unit != 0 && value < 0 ? q - 1 : q) * unit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelm::history;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto contents = decode(bytes);
  if (!contents) return 0;
  if (contents->intact_bytes > bytes.size()) std::abort();
  std::string again(file_header);
  again += encode_frame(contents->entries, contents->baseline);
  const auto reread = decode(again);
  if (!reread || reread->torn || reread->entries != contents->entries ||
      reread->baseline != contents->baseline) {
    std::abort();
  }
  // Instants far outside any calendar are kept as they are: only plain arithmetic here.
  Ledger ledger({.hour_start = [](std::int64_t ms) { return floor_to(ms, hour_ms); },
                 .day_start = [](std::int64_t ms) { return floor_to(ms, day_ms); }});
  for (const Entry& e : contents->entries) ledger.apply(e);
  constexpr std::int64_t now = 1781092800000;
  ledger.roll_up(now);
  if (ledger.query(Range::year, now).size() != 365) std::abort();
  return 0;
}
