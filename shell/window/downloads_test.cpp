/*
 * Checks the two pure helpers of downloads.cpp without touching the file system: name cleaning
 * against hostile and plain suggestions, and numbering against a fake `exists`.
 */
#include "shell/window/downloads.hpp"

#include <gtest/gtest.h>

#include <set>

namespace zelm::shell::window {
namespace {

TEST(Downloads, SuggestedNamesBecomePlainFileNames) {
  const struct {
    const char* suggested;
    const char* name;
  } cases[] = {
      {"zelm-diagnostics.txt", "zelm-diagnostics.txt"},
      {"../../.bashrc", "bashrc"},
      {"/etc/passwd", "passwd"},
      {"a\\b\\c.txt", "c.txt"},
      {"line\nbreak\t.txt", "linebreak.txt"},
      {"..", "download"},
      {"", "download"},
      {"   ", "download"},
      {"report (final).json", "report (final).json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suggested);
    EXPECT_EQ(safe_file_name(c.suggested), c.name);
  }
}

TEST(Downloads, ATakenNameGetsTheFirstFreeNumber) {
  const std::filesystem::path folder = "/home/o/Downloads";
  const struct {
    const char* name;
    std::set<std::string> taken;
    const char* chosen;
  } cases[] = {
      {"d.txt", {}, "d.txt"},
      {"d.txt", {"d.txt"}, "d (1).txt"},
      {"d.txt", {"d.txt", "d (1).txt", "d (3).txt"}, "d (2).txt"},
      {"archive", {"archive"}, "archive (1)"},
      {"a.tar.gz", {"a.tar.gz"}, "a.tar (1).gz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A path counts as taken only when it lies in `folder` and its name is in the set; with
    // "d.txt", "d (1).txt" and "d (3).txt" taken, 2 is the first free number.
    const auto path = unique_download_path(folder, c.name, [&](const std::filesystem::path& p) {
      return p.parent_path() == folder && c.taken.contains(p.filename().string());
    });
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, folder / c.chosen);
  }
  // When every path is taken, all 9999 numbered candidates fail and no path comes back.
  EXPECT_FALSE(unique_download_path(folder, "d.txt", [](const std::filesystem::path&) { return true; }));
}

}  // namespace
}  // namespace zelm::shell::window
