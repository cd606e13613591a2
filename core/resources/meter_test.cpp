/*
 * Tests the resource meter. disk_usage is checked against du. Storage-only readings are checked.
 * CPU percent and RSS are checked on a fake /proc tree, a worker with pid 100 and a child with pid
 * 101. GPU memory is checked from DRM fdinfo and from a fake NVML library set up through
 * environment variables. A last test compares a real busy process tree with /proc's own figures.
 * Fake figures are written as seconds times the kernel's clock ticks per second, so expected
 * percentages do not depend on that rate.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/sys.hpp"
#include "resources/resources.hpp"
#include "zelm/testing/env_guard.hpp"
#include "zelm/testing/fake_proc.hpp"
#include "zelm/testing/files.hpp"
#include "zelm/testing/processes.hpp"
#include "zelm/testing/temp_dir.hpp"

// posix_spawn is given the test's own environment through this.
extern char** environ;

namespace zelm::resources {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zelm::testing::FakeProc;
using zelm::testing::TempDir;

const std::uint64_t tps = platform::sys::clock_ticks_per_second();

// What `du -sb` says of a folder.
std::uint64_t du_bytes(const std::filesystem::path& folder) {
  // The folder is single-quoted for the shell; -sb gives one apparent-size total in bytes.
  const std::string command = "du -sb '" + folder.string() + "'";
  FILE* out = ::popen(command.c_str(), "r");
  unsigned long long bytes = 0;
  const int read = std::fscanf(out, "%llu", &bytes);
  ::pclose(out);
  // A du that printed no number shows up as a failed expectation here.
  EXPECT_EQ(read, 1);
  return bytes;
}

// The tree holds a hard link, symlinks (one to /), an empty file and a fifo; du counts a
// hard-linked file once and does not follow symlinks, and disk_usage must give the same total.
TEST(DiskUsage, CountsAsDuDoes) {
  TempDir dir;
  const auto cache = dir.path() / "model-cache";
  EXPECT_EQ(disk_usage(cache), 0u);  // not there yet
  std::filesystem::create_directories(cache / "blobs" / "deep");
  zelm::testing::write_file(cache / "manifest", std::string(1234, 'm'));
  zelm::testing::write_file(cache / "blobs" / "sha256-1", std::string(100000, 'b'));
  zelm::testing::write_file(cache / "blobs" / "deep" / "empty", "");
  std::filesystem::create_hard_link(cache / "blobs" / "sha256-1", cache / "blobs" / "deep" / "second-name");
  std::filesystem::create_symlink("../manifest", cache / "blobs" / "link");
  std::filesystem::create_symlink("/", cache / "root-link");  // never followed
  ASSERT_EQ(::mkfifo((cache / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(disk_usage(cache), du_bytes(cache));
  // The two files hold 1234 + 100000 = 101234 bytes; du also counts folders and links, so the
  // total is strictly larger.
  EXPECT_GT(*disk_usage(cache), 101234u);
}

TEST(Meter, WithoutAWorkerOnlyTheStorageIsMeasured) {
  TempDir dir;
  zelm::testing::write_file(dir.path() / "blob", std::string(500, 'x'));
  // A proc root and a library that do not exist ensure no other source can answer.
  Meter meter({.proc_root = dir.path() / "no-proc", .nvml_library = "/nonexistent/libnvidia-ml.so.1"});
  const Usage usage = meter.read({.pid = std::nullopt,
                                  .model_cache = dir.path(),
                                  .quota_bytes = 10'000'000'000,
                                  .vram_budget_mib = 4096});
  // The whole Usage is compared: the worker and GPU figures are both absent.
  EXPECT_EQ(usage, (Usage{std::nullopt, {du_bytes(dir.path()), 10'000'000'000}, std::nullopt}));
  EXPECT_EQ(to_json(usage).dump(), R"({"worker":null,"modelStorage":{"usedBytes":)" +
                                       std::to_string(du_bytes(dir.path())) +
                                       R"(,"quotaBytes":10000000000},"gpuMemory":null})");
}

class FakeProcMeter : public ::testing::Test {
 protected:
  FakeProcMeter() {
    // An uptime of 1000 s, in the text form /proc/uptime uses.
    proc_.uptime(std::to_string(1000) + ".00 1234.00\n");
    // The worker has used 200 + 50 s of CPU since it started at 500 s. RSS sums to 10240 + 1760 =
    // 12000 KiB, which is 12288000 bytes.
    worker_ = {.pid = 100,
               .user_ticks = 200 * tps,
               .system_ticks = 50 * tps,
               .start_ticks = 500 * tps,
               .rss_kib = 10240};
    proc_.process(worker_);
    proc_.process({.pid = 101, .parent = 100, .start_ticks = 600 * tps, .rss_kib = 1760});
  }
  Request request() const {
    return {.pid = 100, .model_cache = dir_.path() / "cache", .quota_bytes = 0, .vram_budget_mib = 4096};
  }

  TempDir dir_;
  FakeProc proc_{dir_.path() / "proc"};
  FakeProc::Process worker_;
};

TEST_F(FakeProcMeter, TheFirstReadingCoversTheProcessLifeTheNextOnesTheirInterval) {
  Meter meter({.proc_root = proc_.root(), .nvml_library = "/nonexistent/libnvidia-ml.so.1"});
  // The meter notes its moment somewhere inside each read: the interval it measures lies between these.
  const auto first_asked = Clock::now();
  const Usage first = meter.read(request());
  // 250 s of CPU in the 500 s since the worker started.
  EXPECT_EQ(first.worker, (WorkerUsage{100, 50.0, 12000 * 1024}));
  EXPECT_EQ(to_json(first)["worker"].dump(), R"({"pid":100,"cpuPercent":50.0,"rssBytes":12288000})");

  // A tenth of a second of CPU more, over at least the shortest interval a reading covers.
  const auto before = Clock::now();
  // 0.1 s more CPU, which is 10 percent-seconds.
  worker_.user_ticks += tps / 10;
  proc_.process(worker_);
  std::this_thread::sleep_for(150ms);  // the interval measured, not a synchronisation
  const auto asked = Clock::now();
  const Usage second = meter.read(request());
  const auto answered = Clock::now();
  ASSERT_TRUE(second.worker.has_value());
  // The highest fair figure divides by the shortest interval the read can have measured, from the
  // change to the second request. The lowest divides by the longest, from before the first read to
  // after the second. The 0.05 margin allows for rounding to tenths.
  const double most = 10.0 / std::chrono::duration<double>(asked - before).count();
  const double least = 10.0 / std::chrono::duration<double>(answered - first_asked).count();
  EXPECT_LE(second.worker->cpu_percent, most + 0.05);
  EXPECT_GE(second.worker->cpu_percent, least - 0.05);
  // Asked again at once, the last figure stands.
  EXPECT_EQ(meter.read(request()).worker->cpu_percent, second.worker->cpu_percent);

  // The same process id on a new process: its own life again.
  worker_.start_ticks = 900 * tps;
  // The start changes from 500 s to 900 s, so the stored sample is ignored: 10 s of CPU over 1000
  // - 900 = 100 s gives 10.0.
  worker_.user_ticks = 10 * tps;
  worker_.system_ticks = 0;
  proc_.process(worker_);
  EXPECT_EQ(meter.read(request()).worker->cpu_percent, 10.0);
}

TEST_F(FakeProcMeter, GpuMemoryFromTheKernelsDrmFiles) {
  // Only the child has a DRM file; the expected figure is 3 GiB used against 4096 MiB = 4 GiB.
  proc_.fdinfo(101, 7, FakeProc::amdgpu_fdinfo(3, 3 * 1024 * 1024));
  Meter meter({.proc_root = proc_.root(), .nvml_library = ZELM_FAKE_NVML});
  zelm::testing::EnvGuard env;
  // The fake library would also report the worker, yet the DRM figure must win.
  env.set("ZELM_FAKE_NVML", "100:1");  // the kernel's figure comes first
  const Usage usage = meter.read(request());
  EXPECT_EQ(usage.gpu_memory, (GpuUsage{3ULL << 30, 4ULL << 30, GpuSource::drm_fdinfo}));
  EXPECT_EQ(to_json(usage)["gpuMemory"].dump(),
            R"({"usedBytes":3221225472,"budgetBytes":4294967296,"source":"drm-fdinfo"})");
}

TEST_F(FakeProcMeter, GpuMemoryFromTheManagementLibraryOrNothing) {
  std::string many;
  // Twenty unrelated pids come ahead of the worker's entry, making the list long.
  for (int pid = 1000; pid < 1020; ++pid) many += std::to_string(pid) + ":7,";
  struct Row {
    const char* name;
    std::optional<std::string> devices;
    bool grow = false;
    const char* library = ZELM_FAKE_NVML;
    std::optional<std::uint64_t> used;
  };
  // Each row names its case; devices is the fake library's setting and used is the expected
  // figure, with nothing meaning no GPU figure. In the first row, 1000 + 24 counts pids 100 and
  // 101 but not 999.
  const Row rows[] = {
      {"the tree's processes only", "100:1000,999:5000,101:24", false, ZELM_FAKE_NVML, 1024},
      {"on every device", "100:1000;101:24;", false, ZELM_FAKE_NVML, 1024},
      {"a list longer than the first room for it", many + "100:5", false, ZELM_FAKE_NVML, 5},
      {"a device with no process of ours", "", false, ZELM_FAKE_NVML, 0},
      {"memory the library cannot measure", "100:na", false, ZELM_FAKE_NVML, std::nullopt},
      {"figures too large to add up", "100:10000000000000000000,101:10000000000000000000", false,
       ZELM_FAKE_NVML, std::nullopt},
      {"a list that never fits", "100:1", true, ZELM_FAKE_NVML, std::nullopt},
      {"no driver", std::nullopt, false, ZELM_FAKE_NVML, std::nullopt},
      {"no library", "100:1", false, "/nonexistent/libnvidia-ml.so.1", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    zelm::testing::EnvGuard env;
    env.set("ZELM_FAKE_NVML", row.devices);
    env.set("ZELM_FAKE_NVML_GROW", row.grow ? std::optional<std::string>("1") : std::nullopt);
    // A new Meter for each row, so its once-only library load happens under that row's
    // environment.
    Meter meter({.proc_root = proc_.root(), .nvml_library = row.library});
    const Usage usage = meter.read(request());
    if (row.used) {
      EXPECT_EQ(usage.gpu_memory, (GpuUsage{*row.used, 4ULL << 30, GpuSource::nvml}));
    } else {
      EXPECT_EQ(usage.gpu_memory, std::nullopt);
    }
    // The worker's figures are there whatever the GPU outcome.
    EXPECT_TRUE(usage.worker.has_value());
  }
}

// /proc's own figures for a tree, read the way a person would: clock ticks
// from each stat line, resident memory from each status file's VmRSS.
struct Own {
  std::uint64_t ticks = 0;
  std::uint64_t rss_bytes = 0;
};
Own own_reading(pid_t root) {
  Own own;
  for (const pid_t pid : zelm::testing::process_tree(root)) {
    const std::string folder = "/proc/" + std::to_string(pid);
    const std::string stat = zelm::testing::read_file(folder + "/stat");
    // The command name sits in parentheses and may itself hold spaces or ')', so the fields are
    // read after the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    unsigned long long user = 0, system = 0;
    // The format skips the state and ten number fields to reach utime and stime, fields 14 and 15
    // of a stat line.
    if (std::sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user,
                    &system) == 2) {
      own.ticks += user + system;
    }
    const std::string status = zelm::testing::read_file(folder + "/status");
    const auto at = status.find("\nVmRSS:");
    // VmRSS is given in kB; the 7 skips "\nVmRSS:".
    if (at != std::string::npos) own.rss_bytes += std::stoull(status.substr(at + 7)) * 1024;
  }
  return own;
}

TEST(RealProcessTree, CpuAndMemoryAgreeWithProcsOwnFiguresWithinTenPercent) {
  // A shell that keeps one core busy, with a child that keeps another busy.
  std::vector<std::string> argv = {"/bin/sh", "-c", "sh -c 'while :; do :; done' & while :; do :; done"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Process group 0 makes the shell lead a new group whose id is its pid, so kill(-shell) reaches
  // both loops.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t shell = -1;
  ASSERT_EQ(::posix_spawn(&shell, args[0], nullptr, &attr, args.data(), environ), 0);
  posix_spawnattr_destroy(&attr);
  const auto end_tree = [shell] {
    ::kill(-shell, SIGKILL);  // the group of processes this test started
    ::waitpid(shell, nullptr, 0);
  };

  Meter meter;
  const Request request{.pid = static_cast<std::uint32_t>(shell), .model_cache = "/nonexistent"};
  // Until both processes exist and have run a little.
  const auto deadline = Clock::now() + 20s;
  // Wait until both processes exist and have used at least 0.1 s of CPU, so the meter's first
  // reading has a tree to sample.
  while (zelm::testing::process_tree(shell).size() < 2 || own_reading(shell).ticks < tps / 10) {
    if (Clock::now() > deadline) {
      end_tree();
      FAIL() << "the busy processes did not start";
    }
    std::this_thread::sleep_for(10ms);
  }
  (void)meter.read(request);
  // /proc's figures are taken right after the meter's baseline, so both measure nearly the same
  // interval.
  const Own first = own_reading(shell);
  const auto t0 = Clock::now();
  // Half a second of CPU at least, so one clock tick is a small part of it.
  while (own_reading(shell).ticks < first.ticks + tps / 2 && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  const Usage usage = meter.read(request);
  const Own second = own_reading(shell);
  const auto t1 = Clock::now();
  end_tree();

  ASSERT_TRUE(usage.worker.has_value());
  // /proc's CPU percent over t0 to t1, the interval that brackets the meter's second read.
  const double own_percent = static_cast<double>(second.ticks - first.ticks) / static_cast<double>(tps) /
                             std::chrono::duration<double>(t1 - t0).count() * 100;
  SCOPED_TRACE("own " + std::to_string(own_percent) + "%, meter " +
               std::to_string(usage.worker->cpu_percent) + "%");
  // With less than 0.5 s of CPU, one clock tick would be too large a share for a 10% comparison.
  ASSERT_GE(second.ticks - first.ticks, tps / 2) << "the busy processes got too little CPU in 20 s";
  EXPECT_NEAR(usage.worker->cpu_percent, own_percent, own_percent * 0.10);
  EXPECT_NEAR(static_cast<double>(usage.worker->rss_bytes), static_cast<double>(second.rss_bytes),
              static_cast<double>(second.rss_bytes) * 0.10);
}

}  // namespace
}  // namespace zelm::resources
