// The owner's intent on disk: its text, strict reading, hostile files that must read as stopped without a
// hang, and the bounds of a timed pause.

#include "keeper/intent.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <string>

#include "zelm/testing/files.hpp"
#include "zelm/testing/temp_dir.hpp"
#include "zelm/testing/unless_hung.hpp"

namespace zelm::keeper {

// Lets GoogleTest print an Intent in failure messages, as the kind name and then the end or a
// dash; argument-dependent lookup finds it because it sits in Intent's namespace.
void PrintTo(const Intent& intent, std::ostream* out) {
  *out << intent_name(intent.kind) << " until "
       << (intent.paused_until ? std::to_string(*intent.paused_until) : "-");
}

namespace {

namespace fs = std::filesystem;

// A fixed instant, so every test here gives the same result whatever the real clock says.
constexpr std::int64_t now_ms = 1796601600000;  // Monday 7 December 2026, 00:00 UTC
constexpr std::int64_t day_ms = 24LL * 60 * 60 * 1000;

// Each kind, and a pause both with and without an end, must come back unchanged after a write and
// a strict read.
TEST(Intent, TheFileTextReadsBackTheSame) {
  for (const Intent& intent :
       {Intent::contributing(), Intent::paused(), Intent::paused(now_ms), Intent::stopped()}) {
    SCOPED_TRACE(intent_file_text(intent));
    EXPECT_EQ(parse_intent(intent_file_text(intent)), intent);
  }
  // The exact text pins the key order, the two-space indent and null for an absent end.
  EXPECT_EQ(intent_file_text(Intent::paused(now_ms)),
            "{\n  \"intent\": \"paused\",\n  \"pausedUntil\": 1796601600000\n}");
  EXPECT_EQ(intent_file_text(Intent::contributing()),
            "{\n  \"intent\": \"contributing\",\n  \"pausedUntil\": null\n}");
}

TEST(Intent, ParsingIsStrict) {
  struct Row {
    const char* text;
    std::expected<Intent, std::string> expected;
  };
  // The rows show that other keys are ignored, names are case-sensitive, a negative end still
  // counts as a whole number, and an end on any kind but paused is refused.
  const Row rows[] = {
      {R"({"intent":"stopped"})", Intent::stopped()},
      {R"({"intent":"paused","pausedUntil":null})", Intent::paused()},
      {R"({"intent":"paused","pausedUntil":-5})", Intent::paused(-5)},
      {R"({"intent":"contributing","later":1})", Intent::contributing()},
      {R"({"intent":"running"})",
       std::unexpected(std::string(R"(intent: expected "contributing", "paused" or "stopped")"))},
      {R"({"intent":"Paused"})",
       std::unexpected(std::string(R"(intent: expected "contributing", "paused" or "stopped")"))},
      {R"({"pausedUntil":5})", std::unexpected(std::string("intent: expected a string"))},
      {R"({"intent":1})", std::unexpected(std::string("intent: expected a string"))},
      {R"({"intent":"paused","pausedUntil":1.5})",
       std::unexpected(std::string("pausedUntil: expected a whole number or null"))},
      {R"({"intent":"paused","pausedUntil":"soon"})",
       std::unexpected(std::string("pausedUntil: expected a whole number or null"))},
      {R"({"intent":"contributing","pausedUntil":5})",
       std::unexpected(std::string("pausedUntil: only a pause has an end"))},
      {R"(["paused"])", std::unexpected(std::string("expected an object"))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_intent(row.text), row.expected);
  }
  // The strict reader's own refusals (a key twice, trailing data) name where.
  for (const char* text :
       {R"({"intent":"paused","intent":"contributing"})", R"({"intent":"paused"} x)", ""}) {
    // Only failure is checked here, because the message for a repeated key, trailing data or empty
    // text comes from the JSON reader.
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_intent(text).has_value());
  }
}

TEST(Intent, APauseThatHasEndedIsContributing) {
  // An end equal to now has come and one a millisecond later has not; a pause without an end and a
  // stop are left alone.
  EXPECT_EQ(in_force(Intent::paused(now_ms), now_ms), Intent::contributing());
  EXPECT_EQ(in_force(Intent::paused(now_ms + 1), now_ms), Intent::paused(now_ms + 1));
  EXPECT_EQ(in_force(Intent::paused(), now_ms), Intent::paused());
  EXPECT_EQ(in_force(Intent::stopped(), now_ms), Intent::stopped());
}

TEST(Intent, WrittenOwnerOnlyAndReadBack) {
  const zelm::testing::TempDir dir;
  EXPECT_EQ(read_intent(dir.path()).intent, Intent::stopped()) << "no file: stopped";
  EXPECT_EQ(read_intent(dir.path()).problem, std::nullopt);
  // With the mask cleared, the 0600 checked below comes from write_intent itself and not from the
  // process mask; the mask is restored at once.
  const mode_t old = ::umask(0);
  const auto written = write_intent(dir.path(), Intent::paused(now_ms));
  ::umask(old);
  ASSERT_TRUE(written.has_value()) << written.error();
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "intent.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  const IntentRead read = read_intent(dir.path());
  EXPECT_EQ(read.intent, Intent::paused(now_ms));
  EXPECT_EQ(read.problem, std::nullopt);
  // A missing folder makes the replace fail; the expected prefix shows that the error names a
  // temporary file beside intent.json, not the file itself.
  const auto unwritable = write_intent(dir.path() / "missing", Intent::stopped());
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_TRUE(unwritable.error().starts_with("cannot write " +
                                             (dir.path() / "missing" / "intent.json.tmp-").string()))
      << unwritable.error();
}

TEST(Intent, AHostileOrCorruptFileReadsAsStoppedWithOneClearLine) {
  const zelm::testing::TempDir dir;
  const fs::path path = dir.path() / "intent.json";
  // Every problem line must start with the shown path and end with this tail, whatever went wrong.
  const std::string shown = "ignoring " + path.string() + ": ";
  const std::string tail = "; the worker stays stopped until you start it";
  const std::string contributing = intent_file_text(Intent::contributing());
  struct Row {
    const char* name;
    std::function<void()> plant;
    std::string why;
  };
  // Rows with an empty why check only the frame, since the middle of their message comes from the
  // JSON reader.
  const Row rows[] = {
      {"bad JSON", [&] { zelm::testing::write_file(path, "{\"intent\": \"contrib"); }, ""},
      {"not UTF-8", [&] { zelm::testing::write_file(path, "{\"intent\": \"\xff\"}"); }, ""},
      {"an unknown intent", [&] { zelm::testing::write_file(path, R"({"intent":"start"})"); },
       R"(intent: expected "contributing", "paused" or "stopped")"},
      {"a link to a contributing file",
       [&] {
         // The link is refused even though its target is a valid contributing file, so a stopped
         // result proves the link was not followed.
         zelm::testing::write_file(dir.path() / "elsewhere", contributing);
         fs::create_symlink(dir.path() / "elsewhere", path);
       },
       "not a regular file"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
      {"a link to an endless device", [&] { fs::create_symlink("/dev/zero", path); }, "not a regular file"},
      {"a folder", [&] { fs::create_directory(path); }, "not a regular file"},
      {"1 GiB",
       [&] {
         // Sparse: the size is what counts, and the read stops after the cap.
         zelm::testing::write_file(path, contributing);
         fs::resize_file(path, std::uintmax_t{1} << 30);
       },
       "the file is larger than 4 KiB"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ec;
    // Clears what the previous row planted; remove_all handles the folder row, and the error_code
    // keeps a missing path from throwing.
    fs::remove_all(path, ec);
    fs::remove(dir.path() / "elsewhere", ec);
    row.plant();
    // A FIFO or an endless device could block an open or a read without a cap; unless_hung returns
    // empty in that case rather than hanging the test.
    const auto read = zelm::testing::unless_hung(path, [&] { return read_intent(dir.path()); });
    ASSERT_TRUE(read.has_value()) << "reading intent.json hung";
    EXPECT_EQ(read->intent, Intent::stopped());
    ASSERT_TRUE(read->problem.has_value());
    EXPECT_TRUE(read->problem->starts_with(shown)) << *read->problem;
    EXPECT_TRUE(read->problem->ends_with(tail)) << *read->problem;
    if (!row.why.empty()) {
      EXPECT_EQ(*read->problem, shown + row.why + tail);
    }
    EXPECT_EQ(read->problem->find('\n'), std::string::npos) << "one line";
  }
}

// Both edges are checked: one millisecond after now and exactly 30 days are allowed, while now
// itself, zero and one millisecond over 30 days are not. The largest int64 reports the 30-day
// limit.
TEST(Intent, ATimedPauseEndsInTheFutureAndWithinThirtyDays) {
  const std::string past = "The pause must end in the future.";
  const std::string far = "A pause can last at most 30 days.";
  struct Row {
    std::int64_t until;
    std::expected<void, std::string> expected;
  };
  const Row rows[] = {
      {now_ms + 1, {}},
      {now_ms + 3600000, {}},
      {now_ms + 30 * day_ms, {}},
      {now_ms, std::unexpected(past)},
      {now_ms - 1, std::unexpected(past)},
      {0, std::unexpected(past)},
      {now_ms + 30 * day_ms + 1, std::unexpected(far)},
      {std::numeric_limits<std::int64_t>::max(), std::unexpected(far)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.until);
    EXPECT_EQ(check_pause_until(row.until, now_ms), row.expected);
  }
}

}  // namespace
}  // namespace zelm::keeper
