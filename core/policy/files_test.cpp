/*
 * Tests read_policy and write_policy against a real temporary folder: missing files, round trips,
 * validation that leaves the disk untouched, read failures, non-regular files, size limits and the
 * temporary files a save leaves behind. Each test gets a fresh fixture whose data folder does not
 * exist yet, so tests that save also exercise creating the layout. Failure paths are provoked
 * through the operating system itself: a lowered file-size limit, a folder or FIFO at the policy
 * path, symbolic links and planted temporary names. Reads that might block run under a hang guard,
 * and a final test counts open descriptors across saves and reads.
 */
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "paths/paths.hpp"
#include "policy/policy.hpp"
#include "zelm/testing/default_policy.hpp"
#include "zelm/testing/files.hpp"
#include "zelm/testing/temp_dir.hpp"
#include "zelm/testing/unless_hung.hpp"

// Declared here for posix_spawn, which takes the environment to hand to the spawned process.
extern char** environ;

namespace zelm::policy {
namespace {
namespace fs = std::filesystem;
using Read = std::expected<std::optional<Policy>, PolicyError>;

using zelm::testing::default_policy_file;

class PolicyFiles : public ::testing::Test {
 protected:
  static std::string slurp(const fs::path& p) { return zelm::testing::read_file(p); }
  static void put(const fs::path& p, const std::string& bytes) { zelm::testing::write_file(p, bytes); }
  // The same name that paths::policy_file resolves to, spelled out so the tests pin the on-disk
  // name.
  fs::path policy_path() const { return folder_ / "policy.json"; }
  // The temporary files of saves left in the folder.
  std::vector<fs::path> temporaries() const {
    std::vector<fs::path> found;
    std::error_code ec;
    // The error_code overload keeps a missing folder from throwing; the loop then finds nothing
    // and returns an empty list.
    for (const auto& entry : fs::directory_iterator(folder_, ec)) {
      // Matches every name a save may use for its temporary file, including the planted and
      // leftover names in the later tests.
      if (entry.path().filename().string().starts_with("policy.json.tmp-")) found.push_back(entry.path());
    }
    return found;
  }

  // Owns the temporary root, which is deleted with the fixture; root_ and folder_ depend on it, so
  // it must stay declared first.
  zelm::testing::TempDir tmp_{"zelm-policy"};
  fs::path root_ = tmp_.path();
  // Not created by the fixture, so tests can check whether a call creates it or leaves it absent.
  fs::path folder_ = root_ / "data";
};

// Both a missing folder and an existing folder without the file read as "no policy", not as an
// error.
TEST_F(PolicyFiles, NoFileReadsAsNothing) {
  EXPECT_EQ(read_policy(folder_), Read(std::in_place, std::nullopt));
  fs::create_directories(folder_);
  EXPECT_EQ(read_policy(folder_), Read(std::in_place, std::nullopt));
}

TEST_F(PolicyFiles, SaveCreatesTheLayoutAndWritesTheDocumentedForm) {
  const auto saved = write_policy(folder_, Policy{});
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_EQ(*saved, policy_path());
  EXPECT_TRUE(fs::is_directory(folder_ / "model-cache"));
  EXPECT_TRUE(fs::is_directory(folder_ / "logs"));
  // The default Policy must serialize byte for byte to the documented default file.
  EXPECT_EQ(slurp(policy_path()), default_policy_file);
  // The temporary file was renamed, not copied.
  EXPECT_EQ(temporaries(), std::vector<fs::path>{});
  EXPECT_EQ(read_policy(folder_), Read(std::in_place, Policy{}));
}

TEST_F(PolicyFiles, ASavedRecordReadsBackTheSame) {
  Policy p;
  p.enabled = true;
  // Clearing an optional field checks that an absent value survives the round trip as absent.
  p.ollama_model.reset();
  p.idle_only_minutes = 15;
  // An overnight window (22:00 to 06:00) with weekday filters is part of what must read back
  // unchanged.
  p.active_hours = ActiveHours{"22:00", "06:00", std::vector<std::uint8_t>{5, 6}};
  ASSERT_TRUE(write_policy(folder_, p).has_value());
  EXPECT_EQ(read_policy(folder_), Read(std::in_place, p));
  // A second save replaces the whole file.
  ASSERT_TRUE(write_policy(folder_, Policy{}).has_value());
  EXPECT_EQ(slurp(policy_path()), default_policy_file);
}

// Unknown keys are accepted on read but are not kept in Policy, so writing the read policy back
// drops them.
TEST_F(PolicyFiles, UnknownKeysAreGoneAfterASave) {
  fs::create_directories(folder_);
  put(policy_path(), R"({"colour": "blue", "enabled": true})");
  const auto read = read_policy(folder_);
  ASSERT_TRUE(read.has_value() && read->has_value());
  ASSERT_TRUE(write_policy(folder_, **read).has_value());
  EXPECT_EQ(slurp(policy_path()).find("colour"), std::string::npos);
}

// Each row fails in compile(), before the layout is made, so the still-missing folder proves
// nothing was created.
TEST_F(PolicyFiles, AnInvalidWindowIsRefusedAndNothingIsTouched) {
  struct Row {
    const char* name;
    ActiveHours hours;
    const char* expected;
  };
  const Row rows[] = {
      {"equal times",
       {"22:00", "22:00", std::nullopt},
       "activeHours.start and activeHours.end must differ; omit activeHours to allow all day"},
      {"empty window", {}, R"(activeHours.start must be HH:MM; got "")"},
      {"bad day",
       {"09:00", "17:00", std::vector<std::uint8_t>{8}},
       "activeHours.days values must be 1 (Monday) through 7 (Sunday); got 8"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Policy p;
    p.active_hours = row.hours;
    // Into a folder that does not exist: nothing is created.
    EXPECT_EQ(write_policy(folder_, p),
              std::unexpected(PolicyError{PolicyErrorKind::invalid_hours, row.expected}));
    EXPECT_FALSE(fs::exists(folder_));
  }
  // With a valid file in place, a refused save must leave that file intact and leave no temporary
  // file behind.
  ASSERT_TRUE(write_policy(folder_, Policy{}).has_value());
  Policy bad;
  bad.active_hours = ActiveHours{"22:00", "22:00", std::nullopt};
  EXPECT_FALSE(write_policy(folder_, bad).has_value());
  EXPECT_EQ(slurp(policy_path()), default_policy_file);
  EXPECT_EQ(temporaries(), std::vector<fs::path>{});
}

// Day 0 and equal start and end times would both fail compile(), yet reading does not validate the
// window; the gate refuses such a window instead.
TEST_F(PolicyFiles, AStoredInvalidWindowReadsWithoutError) {
  fs::create_directories(folder_);
  put(policy_path(), R"({"activeHours": {"start": "22:00", "end": "22:00", "days": [0]}})");
  const auto read = read_policy(folder_);
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->active_hours, (ActiveHours{"22:00", "22:00", std::vector<std::uint8_t>{0}}));
}

// Each row overwrites the same file; the expected texts show UTF-8 failures take the "cannot read"
// form while parse and type failures take the "is not valid policy JSON" form.
TEST_F(PolicyFiles, ReadFailures) {
  fs::create_directories(folder_);
  const std::string shown = paths::display(policy_path());
  struct Row {
    const char* name;
    std::string content;
    std::string expected;
  };
  const Row rows[] = {
      {"invalid UTF-8", "{\"backend\": \"\xff\"}",
       "cannot read " + shown + ": stream did not contain valid UTF-8"},
      {"truncated UTF-8", "{} \xe2\x82", "cannot read " + shown + ": stream did not contain valid UTF-8"},
      {"type error", R"({"enabled": null})",
       shown + " is not valid policy JSON: enabled: expected a boolean, got null"},
      {"duplicate key", R"({"enabled": true, "enabled": true})",
       shown + " is not valid policy JSON: " +
           json::parse_strict(R"({"enabled": true, "enabled": true})").error().message},
      {"empty file", "", shown + " is not valid policy JSON: " + json::parse_strict("").error().message},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    put(policy_path(), row.content);
    EXPECT_EQ(read_policy(folder_), std::unexpected(PolicyError{PolicyErrorKind::read_failed, row.expected}));
    // A failed read leaves the file as it was.
    EXPECT_EQ(slurp(policy_path()), row.content);
  }
}

// A folder at the policy path cannot be read, and since a non-empty folder can be neither renamed
// over nor removed, the save reports the rename error and its temporary file is left holding the
// full new document.
TEST_F(PolicyFiles, APolicyFileThatIsAFolder) {
  fs::create_directories(policy_path() / "inside");
  const std::string shown = paths::display(policy_path());
  const std::string is_dir = std::make_error_code(std::errc::is_a_directory).message();
  EXPECT_EQ(read_policy(folder_),
            std::unexpected(
                PolicyError{PolicyErrorKind::read_failed, "cannot read " + shown + ": not a regular file"}));
  // Renaming onto it fails and so does deleting it: the new document stays in
  // the temporary file.
  EXPECT_EQ(
      write_policy(folder_, Policy{}),
      std::unexpected(PolicyError{PolicyErrorKind::write_failed, "cannot replace " + shown + ": " + is_dir}));
  const auto left = temporaries();
  ASSERT_EQ(left.size(), 1U);
  EXPECT_EQ(slurp(left[0]), default_policy_file);
}

// Makes every write that would grow a file past `bytes` fail with "File too large" while it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit lowered{bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // Restores both the limit and the previous signal disposition; copying is deleted so the restore
  // happens exactly once.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = SIG_DFL;
};

// The layout is made before the limit, so the failure comes from writing the temporary file, not
// from creating folders.
TEST_F(PolicyFiles, TheTemporaryFileCannotBeWritten) {
  ASSERT_TRUE(paths::ensure_layout(folder_).has_value());
  std::expected<fs::path, PolicyError> saved;
  {
    // Ten bytes is smaller than the default document, so writing the temporary file must fail.
    const FileSizeLimit limit(10);
    saved = write_policy(folder_, Policy{});
  }
  ASSERT_FALSE(saved.has_value());
  // "cannot write <folder>/policy.json.tmp-<pid>-<32 random hex digits>: File too large"
  const std::string prefix =
      "cannot write " + paths::display(folder_ / "policy.json.tmp-") + std::to_string(::getpid()) + "-";
  const std::string suffix = ": " + std::make_error_code(std::errc::file_too_large).message();
  const std::string& message = saved.error().message;
  // The length check pins exactly 32 characters between the process-id prefix and the error
  // suffix; the next checks require them to be lower-case hexadecimal.
  ASSERT_EQ(message.size(), prefix.size() + 32 + suffix.size()) << message;
  EXPECT_TRUE(message.starts_with(prefix)) << message;
  EXPECT_TRUE(message.ends_with(suffix)) << message;
  EXPECT_EQ(message.substr(prefix.size(), 32).find_first_not_of("0123456789abcdef"), std::string::npos);
  // The torn temporary file is gone, and nothing took the document's place.
  EXPECT_EQ(temporaries(), std::vector<fs::path>{});
  EXPECT_FALSE(fs::exists(policy_path()));
}

// A regular file where a folder is needed makes the layout fail; the save must report that same
// layout error under its own prefix.
TEST_F(PolicyFiles, TheDataFolderCannotBeCreated) {
  put(root_ / "file", "x");
  const fs::path under_a_file = root_ / "file" / "data";
  // Calling ensure_layout directly yields the exact error text the save is expected to wrap.
  const auto layout = paths::ensure_layout(under_a_file);
  ASSERT_FALSE(layout.has_value());
  EXPECT_EQ(write_policy(under_a_file, Policy{}),
            std::unexpected(PolicyError{PolicyErrorKind::write_failed,
                                        "cannot create data dir: " + layout.error().message}));
}

TEST_F(PolicyFiles, TextThatCannotBeSerializedWritesNothing) {
  Policy p;
  // A lone lead byte is incomplete UTF-8, which the JSON serializer rejects; the save fails before
  // any folder or file is written.
  p.backend = "\xc3";
  EXPECT_EQ(write_policy(folder_, p),
            std::unexpected(PolicyError{PolicyErrorKind::write_failed,
                                        "cannot serialize policy: [json.exception.type_error.316] incomplete "
                                        "UTF-8 string; last byte: 0xC3"}));
  EXPECT_FALSE(fs::exists(policy_path()));
  EXPECT_EQ(temporaries(), std::vector<fs::path>{});
}

// Every non-regular target, including a link to a valid policy, is refused as "not a regular
// file"; the size cap allows exactly 262144 bytes and refuses 262145.
TEST_F(PolicyFiles, OnlyARegularFileOfModestSizeIsRead) {
  fs::create_directories(folder_);
  const std::string shown = paths::display(policy_path());
  const std::string not_regular = "cannot read " + shown + ": not a regular file";
  const std::string valid = R"({"enabled": true})";
  struct Row {
    const char* name;
    std::function<void()> plant;
    Read expected;
  };
  Policy enabled;
  enabled.enabled = true;
  const Row rows[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(policy_path().c_str(), 0600), 0); },
       std::unexpected(PolicyError{PolicyErrorKind::read_failed, not_regular})},
      {"a link to an endless device", [&] { fs::create_symlink("/dev/zero", policy_path()); },
       std::unexpected(PolicyError{PolicyErrorKind::read_failed, not_regular})},
      {"a link to a FIFO",
       [&] {
         ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
         fs::create_symlink(root_ / "fifo", policy_path());
       },
       std::unexpected(PolicyError{PolicyErrorKind::read_failed, not_regular})},
      {"a link to a valid policy",
       [&] {
         put(root_ / "elsewhere.json", valid);
         fs::create_symlink(root_ / "elsewhere.json", policy_path());
       },
       std::unexpected(PolicyError{PolicyErrorKind::read_failed, not_regular})},
      {"256 KiB exactly", [&] { put(policy_path(), valid + std::string(262144 - valid.size(), ' ')); },
       Read(std::in_place, enabled)},
      {"one byte more", [&] { put(policy_path(), valid + std::string(262145 - valid.size(), ' ')); },
       std::unexpected(PolicyError{PolicyErrorKind::read_failed,
                                   "cannot read " + shown + ": the file is larger than 256 KiB"})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ec;
    // Clears what the previous row planted; errors are ignored because the entry may not exist.
    fs::remove(policy_path(), ec);
    fs::remove(root_ / "fifo", ec);
    row.plant();
    // unless_hung returns nothing if the read does not finish, which the next assertion reports as
    // a hang.
    const auto read = zelm::testing::unless_hung(policy_path(), [&] { return read_policy(folder_); });
    ASSERT_TRUE(read.has_value()) << "reading policy.json hung";
    EXPECT_EQ(*read, row.expected);
  }
}

// A save must not follow a symbolic link sitting at a temporary name it might pick, and must
// replace policy.json with a regular file of its own.
TEST_F(PolicyFiles, ALinkPlantedAtAPredictableTemporaryNameIsNeverWrittenThrough) {
  ASSERT_TRUE(paths::ensure_layout(folder_).has_value());
  const fs::path victim = root_ / "victim";
  put(victim, "precious");
  // The name a save would have used when temporary names carried only the process id.
  const fs::path planted = folder_ / ("policy.json.tmp-" + std::to_string(::getpid()));
  fs::create_symlink(victim, planted);

  ASSERT_TRUE(write_policy(folder_, Policy{}).has_value());
  EXPECT_EQ(slurp(victim), "precious");
  // symlink_status does not follow links, so this checks that policy.json itself is a regular
  // file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(policy_path())));
  EXPECT_EQ(slurp(policy_path()), default_policy_file);
  // The planted entry carries a live process id (ours), so it could be a save in flight: it stays.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(planted)));
}

// The id of a process that has ended and been reaped.
pid_t ended_process() {
  pid_t pid = -1;
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// Temporary files named for an ended process, with or without the random part, are removed by a
// save; ones named for a live process or with no number are kept.
TEST_F(PolicyFiles, LeftoversOfCrashedSavesAreRemoved) {
  ASSERT_TRUE(paths::ensure_layout(folder_).has_value());
  const pid_t gone = ended_process();
  ASSERT_GT(gone, 0);
  const std::string dead = "policy.json.tmp-" + std::to_string(gone);
  const std::string live =
      "policy.json.tmp-" + std::to_string(::getpid()) + "-0123456789abcdef0123456789abcdef";
  for (const std::string& name : {dead, dead + "-0123456789abcdef0123456789abcdef", live}) {
    put(folder_ / name, "half a docu");
  }
  put(folder_ / "policy.json.tmp-notapid", "someone else's");

  ASSERT_TRUE(write_policy(folder_, Policy{}).has_value());
  auto left = temporaries();
  std::sort(left.begin(), left.end());
  std::vector<fs::path> kept{folder_ / live, folder_ / "policy.json.tmp-notapid"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(left, kept);
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  // Counts the entries of this process's descriptor table; the descriptor used for listing is
  // counted the same way in both measurements.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(PolicyFiles, SavingAndReadingLeaveNoDescriptorOpen) {
  // One save happens before the baseline is taken, so only the repeated saves, reads and the
  // failing save are measured.
  ASSERT_TRUE(write_policy(folder_, Policy{}).has_value());
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(write_policy(folder_, Policy{}).has_value());
    ASSERT_TRUE(read_policy(folder_).has_value());
  }
  {
    // The failing write path must also close what it opened.
    const FileSizeLimit limit(10);  // and on a failing path
    ASSERT_FALSE(write_policy(folder_, Policy{}).has_value());
  }
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace zelm::policy
