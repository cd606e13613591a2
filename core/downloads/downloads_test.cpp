// Saving a file the owner takes away, and showing its folder: names, the "~" form, never over an existing
// entry, whole or not at all; the file manager started with the folder.

#include "downloads/downloads.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelm/testing/fake_opener.hpp"
#include "zelm/testing/files.hpp"
#include "zelm/testing/folder_entries.hpp"
#include "zelm/testing/modes.hpp"
#include "zelm/testing/temp_dir.hpp"

namespace zelm::downloads {
namespace {
namespace fs = std::filesystem;
using testing::read_file;

// Names are checked byte by byte, so the two bytes of é fall outside the set and are refused. 128
// is the longest name that passes.
TEST(Downloads, PlainNames) {
  struct Row {
    std::string name;
    bool plain;
  };
  const Row rows[] = {
      {"zelm-diagnostics-2025-03-05T14-07-09-123Z.json", true},
      {"a", true},
      {"A_b.c-1", true},
      {std::string(128, 'x'), true},
      {std::string(129, 'x'), false},
      {"", false},
      {".hidden", false},
      {"..", false},
      {"../escape.json", false},
      {"sub/file.json", false},
      {"with space.json", false},
      {"tab\t.json", false},
      {"caf\xc3\xa9.json", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_plain_name(row.name), row.plain);
  }
}

// "/home/owner" shares "/home/o" as a string prefix but is not under it, so it stays in full.
TEST(Downloads, ShownWithTheHomeFolderAsTilde) {
  struct Row {
    fs::path path;
    std::optional<fs::path> home;
    std::string shown;
  };
  const Row rows[] = {
      {"/home/o/Downloads/a.json", fs::path("/home/o"), "~/Downloads/a.json"},
      {"/home/o/Downloads/a.json", fs::path("/home/o/"), "~/Downloads/a.json"},
      {"/home/other/a.json", fs::path("/home/o"), "/home/other/a.json"},
      {"/home/owner/a.json", fs::path("/home/o"), "/home/owner/a.json"},
      {"/srv/dl/a.json", std::nullopt, "/srv/dl/a.json"},
      {"/home/o", fs::path("/home/o"), "/home/o"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path.string());
    EXPECT_EQ(shown_path(row.path, row.home), row.shown);
  }
}

TEST(Downloads, SavesWholeUnderAFreeNameNeverOverAnEntry) {
  testing::TempDir home;
  const fs::path folder = home.path() / "Downloads";
  const Place place{.folder = folder, .home = home.path()};
  // Owner-only whatever the umask.
  const testing::UmaskGuard umask(0);

  // A missing folder is made.
  auto first = save(place, "report.json", "{\"a\":1}\n");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->path, folder / "report.json");
  EXPECT_EQ(first->shown, "~/Downloads/report.json");
  EXPECT_EQ(read_file(first->path), "{\"a\":1}\n");
  EXPECT_EQ(testing::mode_of(first->path), 0600);

  // Taken names, whatever holds them (a file, a folder, a dangling link), are left as they are.
  fs::create_directory(folder / "report (1).json");
  fs::create_symlink(home.path() / "nowhere", folder / "report (2).json");
  auto second = save(place, "report.json", "second");
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->shown, "~/Downloads/report (3).json");
  EXPECT_EQ(read_file(second->path), "second");
  EXPECT_EQ(read_file(folder / "report.json"), "{\"a\":1}\n");
  EXPECT_TRUE(fs::is_directory(folder / "report (1).json"));
  // The link's target was not created, so writing did not go through the link.
  EXPECT_FALSE(fs::exists(home.path() / "nowhere"));

  // Exactly these four entries remain, so no partial or leftover file stays behind.
  EXPECT_EQ(testing::entry_names(folder), (std::vector<std::string>{"report (1).json", "report (2).json",
                                                                    "report (3).json", "report.json"}));
}

// Each refusal must leave the folder empty. The "../up.json" row must also not create up.json in
// home.
TEST(Downloads, RefusalsWriteNothing) {
  testing::TempDir home;
  const fs::path folder = home.path() / "Downloads";
  fs::create_directory(folder);
  struct Row {
    std::string what;
    Place place;
    std::string name;
    std::string code;
    std::string message;
  };
  testing::write_file(home.path() / "a-file", "");
  // The third row puts the folder under a regular file, so creating it fails with "Not a
  // directory".
  const Row rows[] = {
      {"a name that leaves the folder",
       {folder, home.path()},
       "../up.json",
       "DOWNLOAD_NAME",
       "the file name must be 1 to 128 letters, digits, \"-\", \"_\" or \".\", not starting with \".\""},
      {"no home folder",
       {std::nullopt, std::nullopt},
       "a.json",
       "DOWNLOAD_SAVE",
       "there is no home folder to save into"},
      {"a folder that cannot be made",
       {home.path() / "a-file" / "Downloads", home.path()},
       "a.json",
       "DOWNLOAD_SAVE",
       "cannot create " + (home.path() / "a-file" / "Downloads").string() + ": Not a directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto saved = save(row.place, row.name, "x");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code(), row.code);
    EXPECT_EQ(saved.error().message, row.message);
  }
  EXPECT_TRUE(testing::entry_names(folder).empty());
  EXPECT_FALSE(fs::exists(home.path() / "up.json"));
}

TEST(Downloads, OpensTheFolderWithTheDesktopsProgram) {
  testing::TempDir work;
  testing::FakeOpener opener(work.path());
  ASSERT_TRUE(opener.ready());

  // The space, the semicolon and "$(touch x)" would create x if a shell ever saw the path.
  const fs::path folder = work.path() / "Down loads; $(touch x)";
  fs::create_directory(folder);
  ASSERT_TRUE(open_folder(folder));
  // One argument, as it is: no shell ever sees the path.
  const std::string expected = folder.string() + "\n";
  EXPECT_EQ(opener.said(expected.size() + 1), expected);
  EXPECT_FALSE(fs::exists(work.path() / "x"));

  struct Row {
    std::string what;
    fs::path folder;
    std::string message;
  };
  const Row rows[] = {
      {"a relative path", "Downloads", "Downloads is not a folder"},
      {"a folder that is not there", work.path() / "gone",
       (work.path() / "gone").string() + " is not a folder"},
      {"a file", work.path() / "opener-said", (work.path() / "opener-said").string() + " is not a folder"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto refused = open_folder(row.folder);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "OPEN_FOLDER");
    EXPECT_EQ(refused.error().message, row.message);
  }

  // With the fake program gone, the folder checks still pass and the start fails with OPEN_FOLDER
  // and a "not installed" sentence.
  opener.remove();
  auto missing = open_folder(folder);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "OPEN_FOLDER");
  EXPECT_EQ(missing.error().message, "xdg-open is not installed");
}

}  // namespace
}  // namespace zelm::downloads
