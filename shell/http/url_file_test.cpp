// The URL file: owner-only, replaced whole, removed.

#include "shell/http/url_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "zelm/testing/files.hpp"
#include "zelm/testing/temp_dir.hpp"

namespace zelm::shell::http {
namespace {

namespace fs = std::filesystem;

TEST(UrlFile, IsWrittenOwnerOnlyReplacedWholeAndRemoved) {
  testing::TempDir dir;
  const fs::path file = dir.path() / url_file_name;
  // A planted link at the file's name is replaced, not followed.
  const fs::path victim = dir.path() / "victim";
  { std::ofstream(victim) << "keep"; }
  fs::create_symlink(victim, file);
  ASSERT_TRUE(write_url_file(dir.path(), "http://127.0.0.1:1/?token=a"));
  // A second write replaces the first whole: the file read back holds only the second address and
  // its newline.
  ASSERT_TRUE(write_url_file(dir.path(), "http://127.0.0.1:2/?token=b"));
  EXPECT_EQ(testing::read_file(file), "http://127.0.0.1:2/?token=b\n");
  struct stat info {};
  // lstat, not stat, so a link left at the name would show as a link and fail the regular-file
  // check.
  ASSERT_EQ(::lstat(file.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  // The permission bits must be exactly owner read and write.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::ifstream in(victim);
  std::string kept;
  in >> kept;
  // The link's target still holds its word, so nothing was written through the link.
  EXPECT_EQ(kept, "keep");
  // Nothing but the file itself is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
  remove_url_file(dir.path());
  EXPECT_FALSE(fs::exists(file));
}

TEST(UrlFile, AFolderThatIsMissingIsAFailure) {
  testing::TempDir dir;
  // The folder was never created, so the temporary file cannot be opened and the message names the
  // folder.
  auto written = write_url_file(dir.path() / "none", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(),
            "cannot create a file in " + (dir.path() / "none").string() + ": No such file or directory");
}

}  // namespace
}  // namespace zelm::shell::http
