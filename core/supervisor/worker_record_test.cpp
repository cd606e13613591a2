#include "supervisor/worker_record.hpp"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "paths/paths.hpp"
#include "platform/process.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/threads.hpp"
#include "zelm/testing/files.hpp"
#include "zelm/testing/modes.hpp"
#include "zelm/testing/temp_dir.hpp"

namespace zelm::supervisor {
namespace {

namespace fs = std::filesystem;
namespace sys = platform::sys;
using namespace std::chrono_literals;
using zelm::testing::read_file;
using zelm::testing::write_file;

// Readable once the process has ended, whoever its parent is.
bool ends_within(pid_t pid, std::chrono::milliseconds timeout) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;  // already gone
  pollfd p{fd, POLLIN, 0};
  const bool ended = ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  ::close(fd);
  return ended;
}

// A process that is not our child, as a worker left behind by an app that was killed is not: started by a
// shell that ends at once, so that another process takes it over.
class Orphan {
 public:
  Orphan() {
    auto out = sys::pipe();
    auto in = sys::pipe();
    if (!out || !in) return;
    auto shell = sys::spawn({.program = "/bin/sh",
                             .args = {"-c", "sleep 1000 </dev/null >/dev/null 2>&1 & echo $!"},
                             .env = {},
                             .working_dir = std::nullopt,
                             .stdin_fd = in->read.get(),
                             .stdout_fd = out->write.get(),
                             .stderr_fd = out->write.get()});
    if (!shell) return;
    out->write.reset();
    std::string line(32, '\0');
    auto n = sys::read_all(out->read.get(), line);
    sys::wait_and_reap(*shell);
    if (!n || *n == 0) return;
    pid_ = std::stoi(line.substr(0, *n));
    // Until the shell's child has become `sleep`, it is not yet the process to record.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    const fs::path sleep = fs::canonical("/bin/sleep");
    while (std::chrono::steady_clock::now() < deadline) {
      auto identity = sys::process_identity(pid_);
      if (identity && identity->executable == sleep) {
        identity_ = *identity;
        return;
      }
      // A program's start offers no event to wait on from here.
      std::this_thread::sleep_for(1ms);
    }
  }
  ~Orphan() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  Orphan(const Orphan&) = delete;
  Orphan& operator=(const Orphan&) = delete;

  pid_t pid() const { return pid_; }
  const sys::ProcessIdentity& identity() const { return identity_; }
  bool alive() const { return !ends_within(pid_, 0ms); }

 private:
  pid_t pid_ = -1;
  sys::ProcessIdentity identity_;
};

std::string record_text(pid_t pid, const std::string& start, const fs::path& executable) {
  json::Ordered r = json::Ordered::object();
  r["pid"] = pid;
  r["start"] = start;
  r["executable"] = executable.string();
  return r.dump();
}

class WorkerRecord : public ::testing::Test {
 protected:
  // Orphans must not come back to us here, as they would to a subreaper.
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_GET_CHILD_SUBREAPER, &subreaper_), 0);
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
    fs::create_directories(folder_);
  }
  void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, subreaper_); }

  fs::path record() const { return folder_ / paths::worker_record_file; }

  zelm::testing::TempDir dir_;
  fs::path folder_ = dir_.path() / "data";
  int subreaper_ = 0;
};

TEST_F(WorkerRecord, ALeftoverWorkerIsEndedAndNothingElseEver) {
  Orphan leftover;
  ASSERT_GT(leftover.pid(), 0);
  ASSERT_FALSE(leftover.identity().start.empty());
  const auto& id = leftover.identity();

  struct Row {
    std::string name;
    std::string record;  // empty: no record
    bool ended;          // the leftover, by this call
  };
  const Row rows[] = {
      {"no record", "", false},
      {"not a record", "{", false},
      {"a record of another shape", R"({"pid":"12","start":"x","executable":"y"})", false},
      {"a negative id", record_text(-1, id.start, id.executable), false},
      {"the id reused by another process", record_text(leftover.pid(), id.start + "1", id.executable), false},
      {"another executable", record_text(leftover.pid(), id.start, "/opt/other/ravilo-worker"), false},
      {"the leftover itself", record_text(leftover.pid(), id.start, id.executable), true},
      {"an id no process has now", record_text(leftover.pid(), id.start, id.executable), false},
  };
  bool ended_before = false;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.record.empty()) write_file(record(), row.record);
    auto ended = end_leftover_worker(folder_);
    ASSERT_TRUE(ended.has_value()) << ended.error().message;
    if (row.ended) {
      EXPECT_EQ(*ended, std::optional<std::uint32_t>(leftover.pid()));
      EXPECT_TRUE(ends_within(leftover.pid(), 10s));
      ended_before = true;
    } else {
      EXPECT_EQ(*ended, std::nullopt);
      if (!ended_before) {
        EXPECT_TRUE(leftover.alive());
      }
    }
    EXPECT_FALSE(fs::exists(record()));  // looked at once, then gone
  }
  EXPECT_EQ(leftover_ended_text(4242), "ended the worker that an earlier start left running (pid 4242)");
}

TEST_F(WorkerRecord, AWorkerOfThisProcessIsLeftToItsSupervisorAndItsRecordKept) {
  auto in = sys::pipe();
  ASSERT_TRUE(in.has_value());
  auto child = sys::spawn({.program = "/bin/cat",
                           .args = {},
                           .env = {},
                           .working_dir = std::nullopt,
                           .stdin_fd = in->read.get(),
                           .stdout_fd = in->read.get(),
                           .stderr_fd = in->read.get()});
  ASSERT_TRUE(child.has_value());
  {
    zelm::testing::UmaskGuard umask(0);
    record_worker(folder_, *child);
  }
  auto identity = sys::process_identity(*child);
  ASSERT_TRUE(identity.has_value());
  auto written = json::parse_strict(read_file(record()));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, json::Value::parse(record_text(*child, identity->start, identity->executable)));
  EXPECT_EQ(zelm::testing::mode_of(record()), 0600);

  auto ended = end_leftover_worker(folder_);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, std::nullopt);
  EXPECT_TRUE(fs::exists(record()));
  EXPECT_TRUE(sys::process_identity(*child).has_value());  // still running

  // A record whose id a child of ours took over later is not about that child: it goes.
  const std::string kept = read_file(record());
  write_file(record(), record_text(*child, identity->start + "1", identity->executable));
  ended = end_leftover_worker(folder_);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, std::nullopt);
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_TRUE(sys::process_identity(*child).has_value());
  write_file(record(), kept);

  // Only the exit of the process it names removes it.
  forget_worker(folder_, *child + 1);
  EXPECT_TRUE(fs::exists(record()));
  in->write.reset();
  sys::wait_and_reap(*child);
  forget_worker(folder_, *child);
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(WorkerRecord, ALaunchEndsTheLeftoverFirstAndRecordsItsOwnWorkerUntilItExits) {
  Orphan leftover;
  ASSERT_GT(leftover.pid(), 0);
  write_file(record(),
             record_text(leftover.pid(), leftover.identity().start, leftover.identity().executable));

  Config config;
  config.data_folder = folder_;
  config.program = "/bin/sh";
  config.args = {"-c", "echo RAVILO_STATUS_PORT=4321; read line; exit 0"};
  auto s = Supervisor::spawn(config);
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_TRUE(ends_within(leftover.pid(), 10s));
  const auto pid = static_cast<pid_t>(*(*s)->control_status().pid);

  // The monitor notes the new worker as it starts watching it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string text;
  while ((text = read_file(record())).find(std::to_string(pid)) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    // A file's appearance offers no event to wait on from here.
    std::this_thread::sleep_for(1ms);
  }
  auto identity = sys::process_identity(pid);
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(json::Value::parse(text),
            json::Value::parse(record_text(pid, identity->start, identity->executable)));

  (*s)->kill(5000);
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_TRUE(wait_for_threads_ended(20s));
}

}  // namespace
}  // namespace zelm::supervisor
