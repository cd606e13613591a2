/*
 * Checks the per-user data-folder code: where data_dir points for each environment, and that
 * ensure_layout and tighten_layout leave owner-only modes and count what they change. It also
 * checks how log_path names launch logs, and how read_log_tail clamps, decodes and confines what
 * it reads. The DataFolder fixture gives each test a fresh temporary root with a data folder path
 * that nothing creates until a test calls ensure_layout or writes there. The tail tests build
 * files and links inside and outside logs, then compare either the exact text or the exact error.
 */
#include "paths/paths.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <regex>

#include "zelm/testing/env_guard.hpp"
#include "zelm/testing/modes.hpp"
#include "zelm/testing/temp_dir.hpp"

namespace zelm::paths {
namespace {
namespace fs = std::filesystem;

using zelm::testing::EnvGuard;

TEST(DataDir, PicksTheFirstNonEmptyVariable) {
  struct Case {
    std::optional<std::string> home, appdata, profile;
    fs::path expected;
  };
  // An empty value is treated like an unset one, so the row of three empty strings ends at the
  // bare relative "ZELM", just as the all-unset row does.
  const Case cases[] = {
      {"/h", "/a", "/p", "/h/Library/Application Support/ZELM"},
      {"", "/a", "/p", "/a/ZELM"},
      {std::nullopt, "", "/p", "/p/AppData/Roaming/ZELM"},
      {std::nullopt, std::nullopt, std::nullopt, "ZELM"},
      {"", "", "", "ZELM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.string());
    // Each case gets a fresh EnvGuard, and all three variables are set every time, with nullopt
    // meaning unset.
    EnvGuard env;
    env.set("HOME", c.home);
    env.set("APPDATA", c.appdata);
    env.set("USERPROFILE", c.profile);
    EXPECT_EQ(data_dir(), c.expected);
  }
}

class DataFolder : public ::testing::Test {
 protected:
  // This helper does not create logs; callers run ensure_layout first.
  fs::path write_log(const std::string& name, const std::string& content) {
    const fs::path p = folder / "logs" / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  zelm::testing::TempDir tmp{"zelm-paths"};
  fs::path root = tmp.path(), folder = root / "data";
};

TEST_F(DataFolder, EnsureLayoutCreatesFolderCacheAndLogsAndIsRepeatable) {
  ASSERT_TRUE(ensure_layout(folder).has_value());
  // The second call finds every folder already present and still succeeds.
  ASSERT_TRUE(ensure_layout(folder).has_value());
  EXPECT_TRUE(fs::is_directory(folder / "model-cache"));
  EXPECT_TRUE(fs::is_directory(folder / "logs"));
}

TEST_F(DataFolder, TheLayoutIsOwnerOnlyWhateverTheUmask) {
  for (const mode_t mask : {000, 022}) {
    SCOPED_TRACE(mask);
    // Each mask gets its own home, so the second pass creates its folders afresh. to_string writes
    // decimal, so mask 022 names the folder "home-18".
    const fs::path home = root / ("home-" + std::to_string(mask));
    const fs::path data = home / "Library" / "Application Support" / "ZELM";
    zelm::testing::UmaskGuard umask(mask);
    ASSERT_TRUE(ensure_layout(data).has_value());
    // The ancestors created on the way to the data folder are checked too, not only the three
    // folders ensure_layout names.
    for (const fs::path& f : {home, home / "Library", home / "Library" / "Application Support", data,
                              data / "model-cache", data / "logs"}) {
      SCOPED_TRACE(f.string());
      EXPECT_EQ(zelm::testing::mode_of(f), 0700);
    }
    // Nothing to tighten in a folder made this way.
    EXPECT_EQ(tighten_layout(data), 0u);
  }
}

// Four folders change: data, model-cache, logs and .handover-ready. blobs is never visited,
// because recursion into model-cache is disabled. Five files change, since device-key.json was
// already 0600 and the link is not followed. That gives 4 + 5 = 9.
TEST_F(DataFolder, AnEarlierVersionsOpenFolderIsTightenedOnceAndLinksAndTheCacheLeftAlone) {
  // As an earlier version left it under umask 022.
  for (const fs::path& f : {folder, folder / "model-cache", folder / "model-cache" / "blobs", folder / "logs",
                            folder / ".handover-ready"}) {
    fs::create_directories(f);
    fs::permissions(f, fs::perms(0755));
  }
  const fs::path files[] = {folder / "policy.json",
                            folder / "instance.lock",
                            folder / "device-key.json",
                            folder / "logs" / "sidecar-1-1.log",
                            folder / "logs" / "sidecar-2-1.log",
                            folder / ".handover-ready" / "refresh-token"};
  for (const auto& f : files) {
    std::ofstream(f) << "x";
    fs::permissions(f, fs::perms(0644));
  }
  fs::permissions(files[2], fs::perms(0600));  // the worker's own credential file was right already
  std::ofstream(folder / "model-cache" / "blobs" / "model") << "weights";
  fs::permissions(folder / "model-cache" / "blobs" / "model", fs::perms(0644));
  std::ofstream(root / "elsewhere") << "x";
  fs::permissions(root / "elsewhere", fs::perms(0644));
  // The link sits in logs and its target outside; the check below confirms the target keeps its
  // 0644.
  fs::create_symlink(root / "elsewhere", folder / "logs" / "link.log");

  // 5 folders but the cache's inner one, 5 files: 9 entries.
  EXPECT_EQ(tighten_layout(folder), 9u);
  // Only the model cache's inner folder and its file stay open; model-cache itself is tightened at
  // depth 0.
  EXPECT_EQ(zelm::testing::entries_not_owner_only(folder),
            (std::map<std::string, int>{{"model-cache/blobs", 0755}, {"model-cache/blobs/model", 0644}}));
  EXPECT_EQ(zelm::testing::mode_of(root / "elsewhere"), 0644);
  // A second run finds nothing left to change.
  EXPECT_EQ(tighten_layout(folder), 0u);

  EXPECT_EQ(
      tightened_text(9),
      "made 9 entries of the data folder owner-only (an earlier version left them open to other users)");
  // The folder itself is tightened before any listing, and the no-such-file skip applies only to
  // entries met while iterating. A missing folder is therefore an error.
  auto missing = tighten_layout(root / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            "cannot restrict " + (root / "missing").string() + ": No such file or directory");
}

TEST_F(DataFolder, EnsureLayoutReportsTheFirstFailure) {
  std::ofstream(root / "file") << "x";
  // The first folder in the list already fails, since a regular file stands where a parent folder
  // must be.
  auto r = ensure_layout(root / "file" / "data");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, std::errc::not_a_directory);
}

TEST_F(DataFolder, LogPathNamesAttemptAndMilliseconds) {
  // The largest uint32 attempt checks that the number is written in full. The regex wants a
  // millisecond count starting with a nonzero digit, and fs::exists shows nothing was created.
  const fs::path p = log_path(folder, 4294967295U);
  EXPECT_EQ(p.parent_path(), folder / "logs");
  EXPECT_TRUE(std::regex_match(p.filename().string(), std::regex("sidecar-[1-9][0-9]*-4294967295\\.log")))
      << p;
  EXPECT_FALSE(fs::exists(p));
}

TEST_F(DataFolder, TailClampsTheLimitAndReplacesACutCharacter) {
  ASSERT_TRUE(ensure_layout(folder).has_value());
  std::string big(2 * 1048576, 'x');
  // The last byte differs from the rest, so the result can be seen to end at the file's end.
  big.back() = 'z';
  const fs::path small = write_log("small.log", "0123456789");
  const fs::path large = write_log("large.log", big);
  const fs::path cut = write_log("cut.log", "ab\xC3\xA9\xE2\x82\xAC");  // "abé€"
  struct Case {
    fs::path file;
    std::uint64_t limit;
    std::string expected;
  };
  // Limit 0 clamps to 1 and gives "9". Limit 4096 exceeds the 10-byte size, so reading starts at
  // 0, and limit 3 starts at 10 - 3 = 7. Both huge limits clamp to 1048576. cut.log has 7 bytes:
  // limit 5 starts at byte 2 with é€ whole, limit 4 starts on a continuation byte of é that
  // becomes U+FFFD, and limit 2 keeps two continuation bytes, each replaced.
  const Case cases[] = {
      {small, 0, "9"},
      {small, 4096, "0123456789"},
      {small, 10, "0123456789"},
      {small, 3, "789"},
      {large, 10000000, big.substr(big.size() - 1048576)},
      {large, UINT64_MAX, big.substr(big.size() - 1048576)},
      {cut, 4, "\xEF\xBF\xBD\xE2\x82\xAC"},
      {cut, 2, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {cut, 5, "\xC3\xA9\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string() + " " + std::to_string(c.limit));
    auto r = read_log_tail(folder, c.file, c.limit);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, c.expected);
  }
}

TEST_F(DataFolder, TailIsConfinedToFilesDirectlyInLogs) {
  ASSERT_TRUE(ensure_layout(folder).has_value());
  const fs::path inside = write_log("a.log", "inside");
  fs::create_directory(folder / "logs" / "sub");
  std::ofstream(folder / "logs" / "sub" / "b.log") << "nested";
  std::ofstream(root / "outside.log") << "secret";
  fs::create_symlink(root / "outside.log", folder / "logs" / "leak.log");
  fs::create_symlink(inside, root / "alias.log");

  const std::string denied = "log file must be inside the app logs folder";
  struct Case {
    fs::path file;
    std::optional<std::string> content;  // nullopt: refused as outside logs
  };
  // sub/.. and alias.log are let through because only the canonical path is compared, and both
  // resolve to a.log directly in logs. sub/b.log has sub as its parent, logs has the data folder
  // as its parent, leak.log resolves outside, and "/" equals its own root path.
  const Case cases[] = {
      {inside, "inside"},
      {folder / "logs" / "sub" / ".." / "a.log", "inside"},
      {root / "alias.log", "inside"},  // a link elsewhere whose target is in logs
      {folder / "logs" / "sub" / "b.log", std::nullopt},
      {folder / "logs", std::nullopt},
      {folder / "logs" / "leak.log", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    auto r = read_log_tail(folder, c.file, 65536);
    if (c.content) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, *c.content);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, denied);
      EXPECT_EQ(r.error().kind, std::make_error_code(std::errc::permission_denied));
    }
  }
}

TEST_F(DataFolder, EveryPathOutsideLogsGetsTheSameAnswerWhetherItExistsOrNot) {
  ASSERT_TRUE(ensure_layout(folder).has_value());
  write_log("a.log", "inside");
  fs::create_directory(folder / "logs" / "sub");
  std::ofstream(root / "outside.log") << "secret";
  std::ofstream(folder / "policy.json") << "{}";
  fs::create_directory(root / "folder");
  fs::create_symlink(root / "missing.log", folder / "logs" / "dangling.log");
  fs::create_symlink(folder / "logs" / "loop.log", folder / "logs" / "loop.log");
  fs::create_symlink(root / "outside.log", folder / "logs" / "leak.log");
  fs::create_symlink(root / "missing.log", root / "dangling-outside.log");
  fs::create_symlink(root / "folder", folder / "logs" / "folder-link");

  // The whole FsError is compared, kind and message, so every refused path must give an identical
  // answer.
  const FsError outside{std::make_error_code(std::errc::permission_denied),
                        "log file must be inside the app logs folder"};
  const FsError missing{std::make_error_code(std::errc::no_such_file_or_directory),
                        "No such file or directory"};
  struct Case {
    fs::path file;
    FsError expected;
  };
  // Most of these paths either fail canonical with a parent that does not resolve to logs, or
  // resolve to something not directly in logs. dangling.log and loop.log have logs as their parent
  // but exist as links, so symlink_status refuses them. Only the last two reach the missing
  // answer: absolute keeps "sub/..", yet the parent still resolves to logs and b.log is absent.
  const Case cases[] = {
      // outside: existing or not, file, folder, link, unresolvable
      {root / "outside.log", outside},
      {root / "missing.log", outside},
      {root / "no-folder" / "x.log", outside},
      {root / "folder", outside},
      {root / "outside.log" / "x.log", outside},  // through a file
      {root / "dangling-outside.log", outside},
      {root / std::string(300, 'n'), outside},  // a name too long
      {folder / "policy.json", outside},
      {folder / "device-key.json", outside},
      {folder / "logs" / ".." / "policy.json", outside},
      {folder / "logs" / ".." / "refresh-token", outside},
      {folder / "logs" / "sub" / "b.log", outside},
      {folder / "logs" / "no-sub" / "b.log", outside},
      {folder / "logs" / "folder-link" / "x.log", outside},
      {folder / "logs" / "leak.log", outside},
      {folder / "logs" / "dangling.log", outside},
      {folder / "logs" / "loop.log", outside},
      {folder / "logs", outside},
      {folder / "logs" / ".", outside},
      {folder / "logs" / "..", outside},
      {"/etc/passwd", outside},
      {"/etc/zelm-no-such-file", outside},
      {"/", outside},
      {"", outside},
      {"relative-missing.log", outside},
      // a file missing directly in logs is reported as missing
      {folder / "logs" / "b.log", missing},
      {folder / "logs" / "sub" / ".." / "b.log", missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    auto r = read_log_tail(folder, c.file, 65536);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected);
  }
}

// The FIFO passes confinement as a name directly in logs, so the refusal comes from opening it,
// with the plain "not a regular file" text.
TEST_F(DataFolder, TailRefusesAnythingButARegularFileWithoutWaitingOnIt) {
  ASSERT_TRUE(ensure_layout(folder).has_value());
  const fs::path fifo = folder / "logs" / "planted.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path device_link = folder / "logs" / "zero.log";
  fs::create_symlink("/dev/zero", device_link);  // its target is outside logs: refused by confinement

  // Running the read on another thread lets a read blocked on the FIFO be detected after 10
  // seconds instead of hanging the test.
  auto reading = std::async(std::launch::async, [&] { return read_log_tail(folder, fifo, 100); });
  if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Release the reader blocked on the FIFO, then fail.
    while (reading.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      // A non-blocking open for writing can fail while no reader has the FIFO open, hence the
      // retry loop. A writer's open lets a reader blocked on the FIFO return. The future from
      // std::async waits for its task when destroyed, so the reader must be released before FAIL
      // returns.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
    FAIL() << "reading the tail of a FIFO hung";
  }
  const auto r = reading.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "not a regular file");

  // The link's target resolves outside logs, so it is refused before /dev/zero is ever opened or
  // read.
  const auto zero = read_log_tail(folder, device_link, 100);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message, "log file must be inside the app logs folder");
}

TEST_F(DataFolder, TailReportsMissingFileAndMissingLogsFolder) {
  // Without logs, canonicalising the logs folder fails. With logs present, the missing file takes
  // the last branch of confine_to_logs. Both give the same "No such file or directory" text.
  auto no_logs = read_log_tail(folder, folder / "logs" / "a.log", 10);
  ASSERT_FALSE(no_logs.has_value());
  EXPECT_EQ(no_logs.error().message, "No such file or directory");
  ASSERT_TRUE(ensure_layout(folder).has_value());
  auto no_file = read_log_tail(folder, folder / "logs" / "a.log", 10);
  ASSERT_FALSE(no_file.has_value());
  EXPECT_EQ(no_file.error().message, "No such file or directory");
}

}  // namespace
}  // namespace zelm::paths
