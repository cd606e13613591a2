// Appends to a history file as fast as it can, as the recorder does: whole
// frames, and a rewrite of everything whenever the appends have grown. After
// each write it prints "a"; it prints "s" once the file is read. The crash
// test kills it at random moments.

#include <unistd.h>

#include <cstdio>
#include <vector>

#include "history/journal.hpp"
#include "history/ledger.hpp"
#include "zelm/testing/history_support.hpp"

using namespace zelm::history;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: history_writer <file>\n", stderr);
    return 2;
  }
  auto opened = Journal::open(argv[1]);
  if (!opened || opened->note) {
    std::fprintf(stderr, "%s\n", opened ? opened->note->c_str() : opened.error().c_str());
    return 1;
  }
  Ledger ledger(zelm::testing::utc_calendar());
  for (const Entry& e : opened->contents.entries) ledger.apply(e);
  if (::write(STDOUT_FILENO, "s", 1) != 1) return 1;
  // Frames of several pages, so that a kill can land inside one write.
  constexpr std::int64_t per_frame = 4000, buckets = 5000;
  for (std::int64_t round = 0;; ++round) {
    std::vector<Entry> entries(per_frame);
    for (std::int64_t j = 0; j < per_frame; ++j) {
      entries[j].start_ms = (round * per_frame + j) % buckets * minute_ms;
      entries[j].totals.earned_units = 1;
      ledger.apply(entries[j]);
    }
    Journal& journal = opened->journal;
    const auto written =
        journal.store(*plan_write(journal, Change{entries, std::nullopt}, ledger, Baseline{}));
    if (!written) {
      std::fprintf(stderr, "%s\n", written.error().c_str());
      return 1;
    }
    if (::write(STDOUT_FILENO, "a", 1) != 1) return 1;
  }
}
