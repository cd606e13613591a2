// How fast the worker's output reaches its launch log: a stand-in worker
// writes 256 MiB of lines on standard output and we time, from the launch,
// until the log holds every byte. The reference, measured interleaved in the
// same run, is the same worker with its output piped through `cat` into a
// file. Prints medians and the ratio (goal: under 1.5).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "paths/paths.hpp"
#include "supervisor/launch.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/threads.hpp"
#include "zelm/testing/bench.hpp"
#include "zelm/testing/temp_dir.hpp"
#include "zelm/testing/worker_fixture.hpp"

namespace fs = std::filesystem;
using namespace zelm;
using Clock = std::chrono::steady_clock;

namespace {

using zelm::testing::die;
using zelm::testing::median;

constexpr std::uint64_t flood_mib = 256;
constexpr std::uint64_t flood_bytes = flood_mib * 1024 * 1024;
constexpr int rounds = 9;

std::uint64_t size_on_disk(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Polls the size: a file growing offers no event to wait on.
void wait_size(const fs::path& path, std::uint64_t size) {
  const auto deadline = Clock::now() + std::chrono::minutes(2);
  while (size_on_disk(path) < size) {
    if (Clock::now() > deadline) die("output never arrived in " + path.string());
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

double ours(const fs::path& folder) {
  supervisor::Config config;
  config.data_folder = folder;
  config.program = testing::worker_program();
  config.env = {{"DEVWORKER_NO_PORT", "1"}, {"DEVWORKER_FLOOD_MIB", std::to_string(flood_mib)}};
  const auto t0 = Clock::now();
  auto s = supervisor::Supervisor::spawn(config);
  if (!s) die("spawn failed: " + s.error().message);
  const auto status = (*s)->control_status();
  const fs::path log = *status.log_path;
  const auto header = supervisor::launch_header(1, *status.pid, config.program).size();
  wait_size(log, header + flood_bytes);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  (*s)->kill(5000);
  if (!supervisor::wait_for_threads_ended(std::chrono::seconds(30))) die("readers did not end");
  if (size_on_disk(log) != header + flood_bytes) die("log holds more than the flood");
  fs::remove(log);
  return ms;
}

double reference(const fs::path& folder) {
  const fs::path file = folder / "cat.out";
  const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int pipe_fds[2];
  if (out < 0 || ::pipe2(pipe_fds, O_CLOEXEC) != 0) die("setup failed");
  const auto t0 = Clock::now();
  const pid_t cat = testing::spawn_with({"/bin/cat"}, {}, pipe_fds[0], out);
  testing::WorkerProcess worker({"DEVWORKER_NO_PORT=1", "DEVWORKER_FLOOD_MIB=" + std::to_string(flood_mib)},
                                pipe_fds[1]);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ::close(out);
  wait_size(file, flood_bytes);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  worker.close_input();  // end of input: the worker exits, then cat
  worker.wait_exit();
  ::waitpid(cat, nullptr, 0);
  if (size_on_disk(file) != flood_bytes) die("cat output has the wrong size");
  fs::remove(file);
  return ms;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  const zelm::testing::TempDir scratch("zelm-log-bench");
  const fs::path& folder = scratch.path();
  if (!paths::ensure_layout(folder)) die("cannot create the folder");
  std::vector<double> a, b;
  (void)ours(folder);  // warm the page cache and the binaries
  (void)reference(folder);
  for (int i = 0; i < rounds; ++i) {
    a.push_back(ours(folder));
    b.push_back(reference(folder));
  }
  const double ma = median(a), mb = median(b);
  const double fa = *std::min_element(a.begin(), a.end()), fb = *std::min_element(b.begin(), b.end());
  std::printf("worker output to launch log, %llu MiB of 128-byte lines, %d rounds (median, best):\n",
              static_cast<unsigned long long>(flood_mib), rounds);
  std::printf("  supervisor readers:      %8.1f ms %8.1f ms\n", ma, fa);
  std::printf("  worker | cat > file:     %8.1f ms %8.1f ms\n", mb, fb);
  std::printf("  ratio:                   %8.2f    %8.2f    (goal: under 1.5)\n", ma / mb, fa / fb);
  return 0;
}
