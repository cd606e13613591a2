/*
 * Checks the page file table against what the page build put in ZELM_PAGE_DIST. The table must
 * hold exactly the built files, and each one must decompress to the built bytes. Content types and
 * the caching flag must follow the extension and the "/assets/" folder. Lookups must answer "/"
 * with the index and answer nothing for any path outside the table, and decompress must refuse
 * damaged data.
 */
#include "shell/page/page_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "zelm/testing/files.hpp"

namespace zelm::shell::page {
namespace {

namespace fs = std::filesystem;

// Every file the page build produced, by URL path.
std::map<std::string, fs::path> built_files() {
  std::map<std::string, fs::path> files;
  const fs::path root = ZELM_PAGE_DIST;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Only regular files count, keyed with forward slashes: for example assets/a.js under the root
    // becomes "/assets/a.js".
    if (entry.is_regular_file())
      files["/" + fs::relative(entry.path(), root).generic_string()] = entry.path();
  }
  return files;
}

TEST(PageFiles, HoldExactlyTheBuiltFilesEachDecompressingToItsBytes) {
  const auto built = built_files();
  ASSERT_FALSE(built.empty());
  std::map<std::string, fs::path> seen;
  for (const PageFile& file : page_files()) {
    SCOPED_TRACE(std::string(file.path));
    const auto source = built.find(std::string(file.path));
    // This catches a table entry with no built counterpart; a built file missing from the table
    // shows up in the final seen == built comparison.
    ASSERT_NE(source, built.end()) << "a file the page build did not produce";
    const std::string bytes = testing::read_file(source->second);
    EXPECT_EQ(file.size, bytes.size());
    // Compressed bytes may exceed the plain size by fewer than 16, so a file that does not
    // compress still passes.
    EXPECT_LT(file.brotli.size(), bytes.size() + 16);
    auto plain = decompress(file);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(*plain, bytes);
    // Pointers are compared, so the lookup must return the table's own entry rather than an equal
    // copy.
    EXPECT_EQ(find_page_file(file.path), &file);
    seen.insert(*source);
  }
  EXPECT_EQ(seen, built);
}

TEST(PageFiles, KnowTheirTypeAndWhetherTheyMayBeCached) {
  for (const PageFile& file : page_files()) {
    SCOPED_TRACE(std::string(file.path));
    const std::string path(file.path);
    const std::string ext = fs::path(path).extension().string();
    const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".woff2", "font/woff2"},
    };
    // Extensions outside this map are not checked for a type.
    if (types.contains(ext)) {
      EXPECT_EQ(file.content_type, types.at(ext));
    }
    // Assets carry a fingerprint in their name; the page itself never does.
    EXPECT_EQ(file.immutable, path.starts_with("/assets/")) << path;
  }
  const PageFile* index = find_page_file("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  EXPECT_FALSE(index->immutable);
}

TEST(PageFiles, RootMeansTheIndex) { EXPECT_EQ(find_page_file("/"), find_page_file("/index.html")); }

TEST(PageFiles, AnswerNothingOutsideTheTable) {
  // Near misses, traversals, percent-encoding, queries and fragments; the lookup is an exact
  // match, so each must give nullptr.
  const char* paths[] = {
      "",
      "index.html",
      "/index.htm",
      "/index.html/",
      "/Index.html",
      "//index.html",
      "/./index.html",
      "/assets/../index.html",
      "/../index.html",
      "/assets/",
      "/assets",
      "/../../etc/passwd",
      "/%2e%2e/index.html",
      "/index.html?x=1",
      "/index.html#top",
      "/missing.js",
  };
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(find_page_file(path), nullptr);
  }
}

TEST(PageFiles, DecompressReportsDamagedData) {
  // Only the decoder's failure matters here, so the message carries no size detail.
  const PageFile damaged{"/x.js", "text/javascript; charset=utf-8", "not brotli at all", 40, false};
  EXPECT_EQ(decompress(damaged), std::unexpected(std::string("cannot decompress /x.js")));
  // Stored bytes that decode to fewer bytes than recorded are refused too.
  const PageFile& real = page_files().front();
  PageFile wrong_size = real;
  // The decoder succeeds with real.size bytes, one short of the recorded size, so the size
  // mismatch branch refuses it.
  wrong_size.size = real.size + 1;
  EXPECT_FALSE(decompress(wrong_size));
}

}  // namespace
}  // namespace zelm::shell::page
