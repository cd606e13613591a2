// Replacing a file whole: the mode, the temporary files, and every branch of the final rename.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files.hpp"
#include "platform/replace.hpp"
#include "zelm/testing/files.hpp"
#include "zelm/testing/modes.hpp"
#include "zelm/testing/temp_dir.hpp"

namespace zelm::platform::sys {
namespace {
namespace fs = std::filesystem;
using detail::FileOps;

// Collects the folder's entry names and sorts them, because directory_iterator gives no fixed
// order; comparing the result with a one-name vector shows that no temporary file was left beside
// the target.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The file is owner-only whatever the umask, and whatever mode the file it replaces had.
TEST(ReplaceFile, WritesAnOwnerOnlyFileWholeAndLeavesNoTemporary) {
  const zelm::testing::TempDir dir;
  const fs::path target = dir.path() / "state.json";
  struct Row {
    const char* name;
    mode_t umask;
    std::optional<mode_t> before;  // the mode of a file already there
  };
  const Row rows[] = {
      {"umask 0, new file", 0, std::nullopt},
      {"umask 022, new file", 022, std::nullopt},
      {"umask 077, new file", 077, std::nullopt},
      // Takes the owner's own bits away: only setting the mode after creation gives 0600.
      {"umask 0377, new file", 0377, std::nullopt},
      {"umask 0, over a world-readable file", 0, 0666},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ec;
    // The error_code overload makes a missing file no error, so each row starts from either no
    // file or a file of the row's own mode.
    fs::remove(target, ec);
    if (row.before) {
      zelm::testing::write_file(target, "old");
      // The old file gets its mode before the replacement, so a 0600 result shows the mode is not
      // carried over from the file it replaces.
      fs::permissions(target, static_cast<fs::perms>(*row.before));
    }
    // The umask is held for the rest of this iteration, covering both the flushed and the
    // unflushed replacement.
    const zelm::testing::UmaskGuard mask(row.umask);
    ASSERT_TRUE(replace_file(target, "new content").has_value());
    EXPECT_EQ(zelm::testing::read_file(target), "new content");
    // With umask 0377, a creation mode of 0600 alone would leave 0600 & ~0377 = 0400, so only an
    // explicit mode change after creation can give this 0600.
    EXPECT_EQ(zelm::testing::mode_of(target), 0600);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
    // Unflushed, the same file.
    if (row.before) fs::permissions(target, static_cast<fs::perms>(*row.before));
    ASSERT_TRUE(replace_file(target, "unflushed", {.flush = false}).has_value());
    EXPECT_EQ(zelm::testing::read_file(target), "unflushed");
    EXPECT_EQ(zelm::testing::mode_of(target), 0600);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
  }
}

TEST(ReplaceFile, ALinkAtTheTargetIsReplacedNotWrittenThrough) {
  const zelm::testing::TempDir dir;
  const fs::path victim = dir.path() / "victim";
  zelm::testing::write_file(victim, "precious");
  const fs::path target = dir.path() / "state.json";
  fs::create_symlink(victim, target);
  ASSERT_TRUE(replace_file(target, "mine").has_value());
  EXPECT_EQ(zelm::testing::read_file(victim), "precious");
  // symlink_status does not follow the link, so a regular file here means the link entry itself
  // was swapped out rather than written through.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
  EXPECT_EQ(zelm::testing::read_file(target), "mine");
}

TEST(ReplaceFile, AMissingFolderIsAWriteFailureNamingTheTemporaryFile) {
  const zelm::testing::TempDir dir;
  const fs::path target = dir.path() / "missing" / "state.json";
  const auto replaced = replace_file(target, "x");
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().step, ReplaceStep::write);
  EXPECT_EQ(replaced.error().error, std::errc::no_such_file_or_directory);
  // The temporary sits beside the target, named after the target's file name, ".tmp-", this
  // process's id and "-", followed by a part the test does not check.
  EXPECT_TRUE(replaced.error().path.filename().string().starts_with("state.json.tmp-" +
                                                                    std::to_string(::getpid()) + "-"))
      << replaced.error().path;
  EXPECT_EQ(step_words(ReplaceStep::write), "cannot write ");
  EXPECT_EQ(step_words(ReplaceStep::replace), "cannot replace ");
  EXPECT_EQ(step_words(ReplaceStep::flush), "cannot flush ");
}

// Replacement steps driven by file operations that fail on demand.
TEST(MoveIntoPlace, EveryBranch) {
  // These paths are never touched on disk: every file operation below is a fake that only checks
  // its arguments and records the call.
  const fs::path tmp = "/d/policy.json.tmp-1";
  const fs::path target = "/d/policy.json";
  const std::error_code busy = std::make_error_code(std::errc::device_or_resource_busy);
  const std::error_code denied = std::make_error_code(std::errc::permission_denied);
  const std::error_code io = std::make_error_code(std::errc::io_error);
  struct Row {
    const char* name;
    // Each rename call takes the next code in turn, so a row with one code expects at most one
    // rename.
    std::vector<std::error_code> renames;  // one per rename call, in order
    bool exists;
    std::error_code remove;
    std::optional<ReplaceFailure> expected;  // nothing means success
    std::vector<std::string> calls;
  };
  // The rows walk the fallback. A failed rename is followed by an existence check. With no target,
  // the rename's own error is reported as a write failure. With a target, it is removed and the
  // rename is tried once more, and a failed removal or second rename is reported as a replace
  // failure.
  const Row rows[] = {
      {"rename works", {{}}, true, {}, std::nullopt, {"rename"}},
      {"rename fails, no target",
       {busy},
       false,
       {},
       ReplaceFailure{ReplaceStep::write, target, busy},
       {"rename", "exists"}},
      {"target cannot be deleted",
       {busy},
       true,
       denied,
       ReplaceFailure{ReplaceStep::replace, target, denied},
       {"rename", "exists", "remove"}},
      {"second rename fails",
       {busy, io},
       true,
       {},
       ReplaceFailure{ReplaceStep::replace, target, io},
       {"rename", "exists", "remove", "rename"}},
      {"delete then rename works",
       {busy, {}},
       true,
       {},
       std::nullopt,
       {"rename", "exists", "remove", "rename"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> calls;
    std::size_t next_rename = 0;
    const detail::FileOps ops{
        .rename =
            [&](const fs::path& from, const fs::path& to) {
              EXPECT_EQ(from, tmp);
              EXPECT_EQ(to, target);
              calls.push_back("rename");
              // at() throws if the code makes more rename calls than the row lists, so an extra
              // retry fails the test.
              return row.renames.at(next_rename++);
            },
        .exists =
            [&](const fs::path& p) {
              EXPECT_EQ(p, target);
              calls.push_back("exists");
              return row.exists;
            },
        .remove_file =
            [&](const fs::path& p) {
              EXPECT_EQ(p, target);
              calls.push_back("remove");
              return row.remove;
            },
    };
    const auto result = detail::move_into_place(tmp, target, ops);
    if (row.expected) {
      EXPECT_EQ(result, std::unexpected(*row.expected));
    } else {
      EXPECT_TRUE(result.has_value());
    }
    // The recorded order must match exactly, so a skipped check, an extra removal or a reordered
    // step fails the row even when the result is right.
    EXPECT_EQ(calls, row.calls);
  }
}

}  // namespace
}  // namespace zelm::platform::sys
