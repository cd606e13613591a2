/*
 * Exercises the hand-over of a legacy session and the choice of data folder through
 * resolve_data_dir_from, migrate_legacy_session, legacy_data_dir and wipe_credentials. Every test
 * starts from the Legacy fixture, whose primary and legacy folders sit side by side under one
 * temporary root and exist only once a test writes into them. Most tests plant legacy files with
 * write or fill_legacy, make one call, then check both the returned value and what is left on disk
 * in both folders. Checking the disk is what shows that a failed or interrupted hand-over leaves
 * no partial credentials behind.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "paths/paths.hpp"
#include "zelm/testing/env_guard.hpp"
#include "zelm/testing/files.hpp"
#include "zelm/testing/temp_dir.hpp"
#include "zelm/testing/unless_hung.hpp"

namespace zelm::paths {
namespace {
namespace fs = std::filesystem;

class Legacy : public ::testing::Test {
 protected:
  void SetUp() override {
    primary_ = root_ / "Application Support" / "ZELM";
    legacy_ = root_ / "Application Support" / "Ravilo";
  }

  // Creates any missing parent folders, then sets the mode with chmod after writing, so the file
  // ends with exactly `mode` whatever the umask. A failed ASSERT here returns only from this
  // helper, so the calling test goes on.
  static void write(const fs::path& file, const std::string& content, mode_t mode = 0600) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
  }
  static std::string read(const fs::path& file) { return zelm::testing::read_file(file); }
  static mode_t mode_of(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    // The mask drops the file-type bits, so the result compares directly with octal permission
    // literals such as 0600.
    return st.st_mode & 07777;
  }
  // The policy is left 0644 so a test can see that even a world-readable source ends up 0600 in
  // its copy.
  void fill_legacy() {
    write(legacy_ / "device-key.json", "{\"key\":\"legacy\"}", 0600);
    write(legacy_ / "refresh-token", "legacy-refresh", 0600);
    write(legacy_ / "policy.json", "{\"enabled\":true}", 0644);
  }

  zelm::testing::TempDir tmp_{"zelm-legacy"};
  // root_ can read tmp_ only because tmp_ is declared first, and members are initialised in
  // declaration order.
  fs::path root_ = tmp_.path(), primary_, legacy_;
};

// There is nothing to copy, so migrate_legacy_session returns its empty list right after making
// the folder. It returns before any undo_folder call, which is why the new folder stays, empty.
TEST_F(Legacy, BothFoldersAbsentCreatesTheNewOne) {
  const auto r = resolve_data_dir_from(primary_, legacy_);
  EXPECT_EQ(r.path, primary_);
  EXPECT_FALSE(r.legacy_fallback);
  EXPECT_FALSE(r.warning.has_value());
  EXPECT_TRUE(fs::is_directory(primary_));
  EXPECT_TRUE(fs::is_empty(primary_));
  EXPECT_FALSE(fs::exists(legacy_));
}

// The entries of a folder, by name.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  // directory_iterator yields entries in no set order, so they are sorted before being compared
  // with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(Legacy, CopiesAllThreeInOrderKeepingContent) {
  fill_legacy();
  const auto copied = migrate_legacy_session(legacy_, primary_);
  ASSERT_TRUE(copied.has_value()) << copied.error().message;
  // The returned names follow the hand-over order, unlike the sorted listing checked below. That
  // listing also shows that the .handover-ready folder is gone after the moves.
  EXPECT_EQ(*copied, (std::vector<std::string>{"device-key.json", "refresh-token", "policy.json"}));
  for (const char* name : {"device-key.json", "refresh-token", "policy.json"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read(primary_ / name), read(legacy_ / name));
    EXPECT_TRUE(fs::exists(legacy_ / name));  // the legacy folder is only read
  }
  // Nothing but the three files is left behind.
  EXPECT_EQ(entries(primary_), (std::vector<std::string>{"device-key.json", "policy.json", "refresh-token"}));
}

TEST_F(Legacy, CopiesAreOwnerOnlyWhateverTheSourceModeAndUmask) {
  write(legacy_ / "device-key.json", "k", 0644);
  write(legacy_ / "refresh-token", "r", 0640);
  write(legacy_ / "policy.json", "{}", 0666);
  // With umask 0, any group or other bit in a create mode would show up. The old mask is restored
  // before the ASSERT, so a failure cannot leave umask 0 for later tests.
  const mode_t old = ::umask(0);
  const auto copied = migrate_legacy_session(legacy_, primary_);
  ::umask(old);
  ASSERT_TRUE(copied.has_value()) << copied.error().message;
  EXPECT_EQ(mode_of(primary_), 0700u);  // the folder it made, too
  for (const char* name : {"device-key.json", "refresh-token", "policy.json"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(mode_of(primary_ / name), 0600u);
  }
}

// The primary folder holds no credential, so the hand-over still runs. Only device-key.json and
// refresh-token are wanted, because policy.json already exists there.
TEST_F(Legacy, ExistingPolicyIsNeverOverwritten) {
  fill_legacy();
  write(primary_ / "policy.json", "{\"enabled\":false}", 0600);
  const auto r = resolve_data_dir_from(primary_, legacy_);
  EXPECT_EQ(r.path, primary_);
  EXPECT_FALSE(r.legacy_fallback);
  EXPECT_EQ(read(primary_ / "policy.json"), "{\"enabled\":false}");
  EXPECT_EQ(read(primary_ / "device-key.json"), "{\"key\":\"legacy\"}");
  EXPECT_EQ(read(primary_ / "refresh-token"), "legacy-refresh");
}

TEST_F(Legacy, CredentialsInThePrimaryFolderSkipTheHandOver) {
  struct Row {
    std::string name;
    const char* present;
  };
  for (const Row& r :
       {Row{"only refresh-token", "refresh-token"}, Row{"only device-key.json", "device-key.json"}}) {
    SCOPED_TRACE(r.name);
    // Each row starts from an empty root, so the file planted by the previous row cannot stand in
    // for this one.
    fs::remove_all(root_);
    fill_legacy();
    write(primary_ / r.present, "mine");
    // Either credential alone makes resolve_data_dir_from return the primary folder without
    // calling migrate_legacy_session. For that reason the legacy policy.json is not copied either.
    const auto resolved = resolve_data_dir_from(primary_, legacy_);
    EXPECT_EQ(resolved.path, primary_);
    EXPECT_FALSE(resolved.legacy_fallback);
    EXPECT_FALSE(resolved.warning.has_value());
    EXPECT_EQ(read(primary_ / r.present), "mine");
    // Nothing else was copied.
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(primary_)) entries.push_back(e.path().filename().string());
    EXPECT_EQ(entries, std::vector<std::string>{r.present});
  }
}

TEST_F(Legacy, FailedSecondCopyRollsBackAndFallsBack) {
  write(legacy_ / "device-key.json", "key", 0600);
  // device-key.json is copied into the staging folder first, then refresh-token fails. Rollback
  // removes the staging folder, and it also removes the primary folder because that folder did not
  // exist before.
  fs::create_directories(legacy_ / "refresh-token");  // cannot be copied as a file
  write(legacy_ / "policy.json", "{}", 0600);

  const auto r = resolve_data_dir_from(primary_, legacy_);
  EXPECT_EQ(r.path, legacy_);
  EXPECT_TRUE(r.legacy_fallback);
  EXPECT_FALSE(fs::exists(primary_)) << "the folder the hand-over created is removed again";
  const std::string from = (legacy_ / "refresh-token").string();
  // The message names the final destination, not the staging path the copy actually wrote to.
  const std::string to = (primary_ / "refresh-token").string();
  EXPECT_EQ(r.warning,
            "ZELM could not copy the Ravilo wallet from " + legacy_.string() + " (cannot copy " + from +
                " to " + to +
                ": the source is not a regular file). The existing wallet in the Ravilo folder is still "
                "in use, so do not uninstall Ravilo Worker until the copy succeeds. Close Ravilo Worker "
                "and restart ZELM to retry.");
  EXPECT_EQ(read(legacy_ / "device-key.json"), "key");
}

TEST_F(Legacy, ASpecialLegacyFileIsRefusedBeforeItIsOpened) {
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> plant;  // makes the legacy refresh-token
  };
  // A FIFO would block an open for reading until a writer appears, and /dev/zero never ends, so
  // either would hang a plain copy. The third row shows that even a link to an ordinary file is
  // refused.
  const Row rows[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to an endless device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"a link to a regular file",
       [&](const fs::path& p) {
         write(root_ / "elsewhere", "token");
         fs::create_symlink(root_ / "elsewhere", p);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    write(legacy_ / "device-key.json", "key", 0600);
    const fs::path token = legacy_ / "refresh-token";
    row.plant(token);

    // unless_hung keeps a blocked call from stalling the suite; an empty result is reported as a
    // hang.
    const auto r =
        zelm::testing::unless_hung(token, [&] { return resolve_data_dir_from(primary_, legacy_); });
    ASSERT_TRUE(r.has_value()) << "the hand-over hung";
    EXPECT_TRUE(r->legacy_fallback);
    EXPECT_EQ(r->path, legacy_);
    ASSERT_TRUE(r->warning.has_value());
    // Only the copy error in parentheses is searched for; the full warning text is checked in
    // FailedSecondCopyRollsBackAndFallsBack.
    EXPECT_NE(
        r->warning->find(" (cannot copy " + token.string() + " to " + (primary_ / "refresh-token").string() +
                         ": the source is not a regular file). "),
        std::string::npos)
        << *r->warning;
    EXPECT_FALSE(fs::exists(primary_)) << "nothing of the failed hand-over is left";
  }
}

TEST_F(Legacy, AHandOverInterruptedByACrashIsFinishedOrThrownAway) {
  struct Row {
    const char* name;
    const char* staging;       // the folder a crash left inside the new folder
    std::string expected_key;  // device-key.json after the next start
  };
  // In the ready row the staged key and token are moved in, since the primary folder lacks them,
  // and the policy.json already there is kept. The key now present then skips a new hand-over. In
  // the unfinished row the staging folder is removed, and with no credentials left a fresh
  // hand-over copies all three legacy files.
  const Row rows[] = {
      // Every copy was flushed and the staging folder marked ready: the next start finishes the moves.
      {"ready", ".handover-ready", "staged key"},
      // Still copying: the next start throws the staging folder away and hands over again.
      {"unfinished", ".handover-0123456789abcdef0123456789abcdef", "{\"key\":\"legacy\"}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(root_);
    fill_legacy();
    // write creates the staging folder itself, through create_directories.
    write(primary_ / row.staging / "device-key.json", "staged key");
    write(primary_ / row.staging / "refresh-token", "staged refresh");
    // A crash between two moves: policy.json already in place.
    if (std::string(row.name) == "ready") write(primary_ / "policy.json", "{\"enabled\":false}");

    const auto r = resolve_data_dir_from(primary_, legacy_);
    EXPECT_EQ(r.path, primary_);
    EXPECT_FALSE(r.legacy_fallback);
    EXPECT_EQ(read(primary_ / "device-key.json"), row.expected_key);
    // refresh-token and policy.json hold different text in the two rows, so only their presence is
    // checked.
    EXPECT_FALSE(read(primary_ / "refresh-token").empty());
    EXPECT_FALSE(read(primary_ / "policy.json").empty());
    // Neither row leaves a staging folder behind.
    EXPECT_EQ(entries(primary_),
              (std::vector<std::string>{"device-key.json", "policy.json", "refresh-token"}));
  }
}

// The primary folder already exists with content before the call. Rollback therefore removes only
// the staging folder, and undo_folder leaves the folder because it existed.
TEST_F(Legacy, RollbackKeepsAFolderThatAlreadyExisted) {
  write(legacy_ / "device-key.json", "key", 0600);
  fs::create_directories(legacy_ / "refresh-token");
  write(primary_ / "logs" / "old.log", "log");
  // migrate_legacy_session is called directly, so the error carries the copy message itself rather
  // than the fall-back warning.
  const auto copied = migrate_legacy_session(legacy_, primary_);
  ASSERT_FALSE(copied.has_value());
  EXPECT_TRUE(copied.error().message.starts_with("cannot copy ")) << copied.error().message;
  EXPECT_TRUE(fs::exists(primary_ / "logs" / "old.log"));
  EXPECT_FALSE(fs::exists(primary_ / "device-key.json"));
  EXPECT_FALSE(fs::exists(primary_ / "refresh-token"));
}

TEST_F(Legacy, FolderThatCannotBeCreatedFallsBack) {
  // A file stands where a parent folder should be, so creating the primary folder fails with "Not
  // a directory" before any staging folder is made. The legacy folder is used even though its
  // files are intact.
  write(root_ / "blocker", "a file where a folder should be");
  const fs::path primary = root_ / "blocker" / "ZELM";
  fill_legacy();
  const auto r = resolve_data_dir_from(primary, legacy_);
  EXPECT_TRUE(r.legacy_fallback);
  EXPECT_EQ(r.path, legacy_);
  ASSERT_TRUE(r.warning.has_value());
  EXPECT_NE(r.warning->find(" (Not a directory). "), std::string::npos) << *r.warning;
}

TEST_F(Legacy, LegacyFolderLocationFollowsTheEnvironment) {
  struct Row {
    std::map<std::string, std::string> env;  // unset when absent
    fs::path expected;
  };
  // The rows follow per_user_folder. HOME wins even when APPDATA is set, an empty HOME counts as
  // unset, and with none of the three set the result is the bare relative path "Ravilo".
  const std::vector<Row> rows = {
      {{{"HOME", "/h"}, {"APPDATA", "/a"}}, "/h/Library/Application Support/Ravilo"},
      {{{"HOME", ""}, {"APPDATA", "/a"}}, "/a/Ravilo"},
      {{{"USERPROFILE", "/u"}}, "/u/AppData/Roaming/Ravilo"},
      {{}, "Ravilo"},
  };
  zelm::testing::EnvGuard env;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.expected.string());
    // Every row sets all three names, with nullopt meaning unset, so no row sees a value left over
    // from the previous row.
    for (const char* name : {"HOME", "APPDATA", "USERPROFILE"}) {
      const auto it = r.env.find(name);
      env.set(name, it == r.env.end() ? std::nullopt : std::optional<std::string>(it->second));
    }
    EXPECT_EQ(legacy_data_dir(), r.expected);
  }
}

// wipe_credentials ignores no_such_file_or_directory, which is why the second call below also
// succeeds.
TEST_F(Legacy, WipeDeletesBothCredentialsAndKeepsThePolicy) {
  write(primary_ / "device-key.json", "k");
  write(primary_ / "refresh-token", "r");
  write(primary_ / "policy.json", "{}");
  ASSERT_TRUE(wipe_credentials(primary_).has_value());
  EXPECT_FALSE(fs::exists(primary_ / "device-key.json"));
  EXPECT_FALSE(fs::exists(primary_ / "refresh-token"));
  EXPECT_TRUE(fs::exists(primary_ / "policy.json"));
  // Already gone counts as deleted.
  EXPECT_TRUE(wipe_credentials(primary_).has_value());
}

TEST_F(Legacy, WipeGoesOnAfterAFailureAndNamesIt) {
  // refresh-token is a non-empty folder, so removing it fails. The loop still removes
  // device-key.json afterwards, and the returned error is that first failure, with its "cannot
  // remove" prefix.
  fs::create_directories(primary_ / "refresh-token" / "inside");
  write(primary_ / "device-key.json", "k");
  const auto wiped = wipe_credentials(primary_);
  ASSERT_FALSE(wiped.has_value());
  EXPECT_EQ(wiped.error().message,
            "cannot remove " + (primary_ / "refresh-token").string() + ": Is a directory");
  EXPECT_FALSE(fs::exists(primary_ / "device-key.json"));
}

}  // namespace
}  // namespace zelm::paths
