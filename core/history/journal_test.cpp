/*
 * Checks the frame format and the Journal against real files. The tests cover round trips of
 * entries and baselines at extreme values, and recovery from cut, flipped and malformed frames.
 * They also check the header and how the Journal handles missing, oversized, foreign and
 * non-regular files, its rewrite threshold and its path-less form. The sample entries sit at the
 * edges of the varint and zigzag codings, so an encoding length error shows up as a mismatch.
 * file_of builds the on-disk bytes by hand, header first, so decode can be tested without a
 * Journal.
 */
#include "history/journal.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "paths/paths.hpp"
#include "zelm/testing/files.hpp"
#include "zelm/testing/temp_dir.hpp"

namespace zelm::history {
namespace {

using zelm::testing::read_file;
using zelm::testing::TempDir;
using zelm::testing::write_file;

// A millisecond instant used as a minute start; the other sample entries are placed relative to
// it.
constexpr std::int64_t noon = 1781092800000;

// The values sit at encoding edges. UINT64_MAX earned units needs a ten-byte varint, 127 restarts
// is the largest one-byte varint and 128 tokens the smallest two-byte one. The minimum int64 start
// zigzags to UINT64_MAX and -1 zigzags to 1. The day entry with empty totals has a zero mask.
std::vector<Entry> sample_entries() {
  Totals full;
  full.earned_units = UINT64_MAX;
  full.jobs = 1;
  full.tokens = 300;
  for (std::size_t i = 0; i < activity_count; ++i) full.ms[i] = 60'000 - i;
  full.restarts = 127;
  Totals some;
  some.tokens = 128;
  some.ms_in(Activity::held) = 59'999;
  return {{Level::minute, noon, full},
          {Level::hour, noon - hour_ms, some},
          {Level::day, std::numeric_limits<std::int64_t>::min(), {}},
          {Level::minute, -1, some}};
}

std::string file_of(const std::vector<std::string>& frames) {
  std::string out(file_header);
  for (const auto& f : frames) out += f;
  return out;
}

TEST(Frames, ReadBackAsWritten) {
  const std::vector<Entry> entries = sample_entries();
  // Four cases: no baseline record at all, a record with an empty mask, every member engaged
  // (including jobs at 0) with extreme values, and jobs missing between two present members.
  const std::optional<Baseline> baselines[] = {
      std::nullopt,
      Baseline{},
      Baseline{std::numeric_limits<std::int64_t>::min(), 0, UINT64_MAX},
      Baseline{-25, std::nullopt, 7},
  };
  for (const auto& baseline : baselines) {
    SCOPED_TRACE(baseline ? "with a baseline" : "without a baseline");
    const auto decoded = decode(file_of({encode_frame(entries, baseline)}));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->entries, entries);
    EXPECT_EQ(decoded->baseline, baseline);
    EXPECT_FALSE(decoded->torn);
  }
  // Later frames add entries; the last baseline stored wins.
  const auto two =
      decode(file_of({encode_frame(entries, Baseline{1, 2, 3}), encode_frame(entries, std::nullopt)}));
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->entries.size(), 2 * entries.size());
  EXPECT_EQ(two->baseline, (Baseline{1, 2, 3}));
}

TEST(Frames, ATornOrDamagedFrameEndsTheReadingAndKeepsWhatCameBefore) {
  const std::string first = encode_frame(sample_entries(), Baseline{500, 1, 2});
  const std::string second = encode_frame(sample_entries(), Baseline{525, 2, 4});
  const std::string whole = file_of({first, second});
  const std::size_t first_end = file_header.size() + first.size();
  // Tries every cut from the end of the first frame to the full length. A cut exactly at first_end
  // is a clean end, not torn. Any cut inside the second frame keeps the first frame and its
  // baseline and marks the rest torn.
  for (std::size_t cut = first_end; cut <= whole.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const auto decoded = decode(std::string_view(whole).substr(0, cut));
    ASSERT_TRUE(decoded.has_value());
    const bool complete = cut == whole.size();
    EXPECT_EQ(decoded->entries.size(), (complete ? 2 : 1) * sample_entries().size());
    EXPECT_EQ(decoded->baseline, (Baseline{complete ? 525 : 500, complete ? 2u : 1u, complete ? 4u : 2u}));
    EXPECT_EQ(decoded->torn, cut != first_end && !complete);
    EXPECT_EQ(decoded->intact_bytes, complete ? whole.size() : first_end);
  }
  // Flipping bit 0x20 in any byte of the second frame breaks its length, its checksum or its
  // payload. Each case must leave exactly the first frame's entries.
  for (std::size_t at = first_end; at < whole.size(); ++at) {
    SCOPED_TRACE("byte " + std::to_string(at) + " flipped");
    std::string damaged = whole;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x20);
    const auto decoded = decode(damaged);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(decoded->torn);
    EXPECT_EQ(decoded->entries.size(), sample_entries().size());
  }
}

TEST(Frames, AFrameWhoseChecksumHoldsButWhoseContentDoesNotReadIsRefused) {
  // Built by hand: a valid length and checksum around payloads that do not read.
  const auto frame_of = [](const std::string& payload) {
    std::string frame;
    const auto put = [&](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>(v >> (8 * i)));
    };
    put(static_cast<std::uint32_t>(payload.size()));
    put(static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size()))));
    return frame + payload;
  };
  const std::string good = encode_frame(sample_entries(), Baseline{1, 1, 1});
  // Each payload passes the length and CRC checks but fails read_payload. In order: an unknown tag
  // 9; a minute record whose start varint stops after a continuation byte; a baseline mask with
  // bit 3 set; and a minute record whose two-byte mask of 2048 sets a bit past the fields or names
  // a missing value. Then a mask of 1 with no earned units after it, and a start varint whose
  // tenth byte is 2.
  for (const auto& payload : {std::string("\x09"), std::string("\x01\x80"), std::string("\x04\x08"),
                              std::string("\x01\x00\x80\x10"), std::string("\x01\x00\x01"),
                              std::string("\x01\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02\x00")}) {
    SCOPED_TRACE(::testing::PrintToString(payload));
    // The good frame comes first, so the result shows the bad frame dropped while the frame before
    // it survives.
    const auto decoded = decode(file_of({good, frame_of(payload)}));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(decoded->torn);
    EXPECT_EQ(decoded->entries, sample_entries());
    EXPECT_EQ(decoded->baseline, (Baseline{1, 1, 1}));
  }
  // The same layout with a payload that reads is accepted.
  EXPECT_FALSE(decode(file_of({good, frame_of(std::string("\x01\x00\x00", 3))}))->torn);
}

TEST(Frames, OnlyOurHeaderIsAHistoryFile) {
  // Empty input, foreign text, the header missing its first byte and a different version line all
  // fail the starts_with check.
  for (const auto& bytes : {std::string(), std::string("{}"), std::string(file_header.substr(1)),
                            std::string("ZELM work history 2\n")}) {
    EXPECT_EQ(decode(bytes).error(), "not a work history file");
  }
  // A file holding just the header is a valid empty history and is not torn.
  const auto empty = decode(file_header);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->entries.empty());
  EXPECT_FALSE(empty->torn);
}

// Gives each test a fresh temporary directory; path() is where the history file goes inside it.
class JournalFile : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir_.path() / file_name; }
  TempDir dir_;
};

// A freshly opened journal needs a rewrite because it starts out broken. The first rewrite creates
// the file and the append then lands after it. The test requires the created file's permission
// bits to be 0600.
TEST_F(JournalFile, AMissingFileIsAnEmptyHistoryAndTheFirstWriteCreatesItOwnerOnly) {
  auto opened = Journal::open(path());
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_TRUE(opened->contents.entries.empty());
  EXPECT_EQ(opened->note, std::nullopt);
  Journal& journal = opened->journal;
  EXPECT_TRUE(journal.needs_rewrite());
  const std::string first = encode_frame(sample_entries(), Baseline{1, 2, 3});
  ASSERT_TRUE(journal.rewrite(first).has_value());
  EXPECT_FALSE(journal.needs_rewrite());
  const std::string second = encode_frame(sample_entries(), std::nullopt);
  ASSERT_TRUE(journal.append(second).has_value());
  EXPECT_EQ(read_file(path()), file_of({first, second}));
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = Journal::open(path());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->contents.entries.size(), 2 * sample_entries().size());
  EXPECT_EQ(again->contents.baseline, (Baseline{1, 2, 3}));
}

// rewrite("") writes only the header. The loop stops before the appended total reaches
// rewrite_after_bytes and checks that no rewrite is asked for along the way; the final append
// crosses the limit.
TEST_F(JournalFile, AppendsPastTheLimitAskForARewrite) {
  auto opened = Journal::open(path());
  ASSERT_TRUE(opened.has_value());
  Journal& journal = opened->journal;
  ASSERT_TRUE(journal.rewrite("").has_value());
  const std::string frame = encode_frame(sample_entries(), std::nullopt);
  std::uint64_t appended = 0;
  while (appended + frame.size() < rewrite_after_bytes) {
    ASSERT_TRUE(journal.append(frame).has_value());
    appended += frame.size();
    ASSERT_FALSE(journal.needs_rewrite());
  }
  ASSERT_TRUE(journal.append(frame).has_value());
  EXPECT_TRUE(journal.needs_rewrite());
}

// Appends open without creating, so once the file is removed the append fails with the
// no-such-file text. It leaves no headless file behind and marks the journal for a rewrite.
TEST_F(JournalFile, AFileRemovedBehindItsBackIsRewrittenNotAppendedToHeadless) {
  auto opened = Journal::open(path());
  ASSERT_TRUE(opened.has_value());
  Journal& journal = opened->journal;
  ASSERT_TRUE(journal.rewrite("").has_value());
  std::filesystem::remove(path());
  const std::string frame = encode_frame(sample_entries(), std::nullopt);
  const auto appended = journal.append(frame);
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error(), "cannot open " + paths::display(path()) + ": No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_TRUE(journal.needs_rewrite());
}

// One row holds foreign bytes that decode refuses. The other holds the header plus max_file_bytes
// more, which is over the limit, so the read fails as too large. Both files are renamed with their
// bytes intact, and the note gives the reason.
TEST_F(JournalFile, WhatIsNotAHistoryIsKeptAsideNeverLost) {
  struct Row {
    const char* name;
    std::string content;
    const char* why;
  };
  const Row rows[] = {
      {"another file's bytes", "{\"not\":\"ours\"}", "is not a work history file"},
      {"too large", std::string(file_header) + std::string(max_file_bytes, 'x'),
       "is larger than a work history can be"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(path(), row.content);
    auto opened = Journal::open(path());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    std::filesystem::path aside = path();
    aside += ".unreadable";
    EXPECT_EQ(opened->note, paths::display(path()) + " " + row.why + "; it was kept as " +
                                paths::display(aside) + " and a new history begun");
    EXPECT_TRUE(opened->contents.entries.empty());
    EXPECT_FALSE(std::filesystem::exists(path()));
    EXPECT_EQ(read_file(aside), row.content);
  }
}

// A directory or a FIFO at the path makes the read fail with "not a regular file". open returns
// that error and renames nothing, so the FIFO is still in place afterwards.
TEST_F(JournalFile, WhatCannotBeReadIsLeftAlone) {
  std::filesystem::create_directory(path());
  auto folder = Journal::open(path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), "cannot read " + paths::display(path()) + ": not a regular file");
  std::filesystem::remove(path());
  // A FIFO would block a plain open; it is refused without waiting.
  ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
  auto fifo = Journal::open(path());
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error(), "cannot read " + paths::display(path()) + ": not a regular file");
  EXPECT_TRUE(std::filesystem::is_fifo(path()));
}

// A default journal has an empty path, so writes() is false. It never asks for a rewrite, and its
// writes succeed without touching the directory.
TEST_F(JournalFile, AJournalWithoutAFileWritesNothing) {
  Journal journal;
  EXPECT_FALSE(journal.needs_rewrite());
  EXPECT_TRUE(journal.append("x").has_value());
  EXPECT_TRUE(journal.rewrite("x").has_value());
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

}  // namespace
}  // namespace zelm::history
