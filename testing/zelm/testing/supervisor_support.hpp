#pragma once

// Helpers shared by the supervisor's and the keeper's tests: workers written as
// small shell scripts, waits on real events, and the check that a test leaves
// no process behind. Scratch folders and file helpers come from temp_dir.hpp
// and files.hpp.

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "supervisor/supervisor.hpp"
#include "supervisor/threads.hpp"
#include "zelm/testing/files.hpp"
#include "zelm/testing/processes.hpp"
#include "zelm/testing/temp_dir.hpp"

namespace zelm::supervisor::testing {

inline constexpr auto kWait = std::chrono::seconds(20);

using zelm::testing::read_file;
using zelm::testing::TempDir;
using zelm::testing::write_file;

// Process ids whose parent is this process (zombies included).
inline std::vector<pid_t> child_processes() {
  std::vector<pid_t> children;
  for (const zelm::testing::ProcessEntry& entry : zelm::testing::process_table()) {
    if (entry.parent == ::getpid()) children.push_back(entry.pid);
  }
  return children;
}

// Polls: a process leaving has no event this process can wait on.
inline bool wait_no_children(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (child_processes().empty()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Waits on the supervisor's own notifications until `done` holds.
inline bool wait_for(Supervisor& s, const std::function<bool(const WorkerView&)>& done,
                     std::chrono::milliseconds timeout = kWait) {
  return s.wait_until(done, timeout);
}

inline bool wait_for_state(Supervisor& s, State state, std::chrono::milliseconds timeout = kWait) {
  return wait_for(
      s, [&](const WorkerView& view) { return view.state == state; }, timeout);
}

// Log files in the folder's logs sub-folder, in name order.
inline std::vector<std::filesystem::path> log_files(const std::filesystem::path& data) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(data / "logs", ec))
    files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

// Log files of one launch number ("sidecar-<ms>-<n>.log").
inline std::vector<std::filesystem::path> log_files_of(const std::filesystem::path& data,
                                                       std::uint32_t launch) {
  std::vector<std::filesystem::path> out;
  const std::string suffix = "-" + std::to_string(launch) + ".log";
  for (const auto& f : log_files(data)) {
    if (f.filename().string().ends_with(suffix)) out.push_back(f);
  }
  return out;
}

// Every test starts and ends with no worker process and no supervisor thread;
// a test that leaves either behind fails.
class SupervisorFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);
    // Orphaned grandchildren come back to us, so a worker that leaves a
    // process of its own behind is seen too.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }

  void SetUp() override {
    ASSERT_TRUE(wait_for_threads_ended(kWait));
    ASSERT_TRUE(child_processes().empty());
  }

  void TearDown() override {
    for (auto& s : started_) s->kill(0);
    started_.clear();
    EXPECT_TRUE(wait_for_threads_ended(kWait)) << "supervisor threads still running: " << live_threads();
    const auto left = child_processes();
    EXPECT_TRUE(left.empty()) << "processes left behind: " << left.size();
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    if (!left.empty()) (void)wait_no_children(std::chrono::seconds(5));
  }

  // A worker run by /bin/sh with the given script.
  Config script_config(const std::string& script) {
    Config config;
    config.data_folder = dir_.path() / "data";
    config.program = "/bin/sh";
    config.args = {"-c", script};
    return config;
  }

  std::shared_ptr<Supervisor> spawn_ok(Config config) {
    auto s = Supervisor::spawn(std::move(config));
    if (!s) {
      ADD_FAILURE() << "spawn failed: " << s.error().message;
      return nullptr;
    }
    started_.push_back(*s);
    return *s;
  }

  TempDir dir_;
  std::vector<std::shared_ptr<Supervisor>> started_;
};

}  // namespace zelm::supervisor::testing
