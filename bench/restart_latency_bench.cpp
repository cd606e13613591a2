// From a worker's exit to the next launch, less the configured restart delay.
// The stand-in worker stamps the monotonic clock as it starts and right
// before it exits; the gap between one exit stamp and the next start stamp,
// minus the delay, holds the worker's own process teardown, the monitor's
// reaction, the launch, and the new process's own start-up. The worker's
// part (teardown to a parent's blocking wait returning, and spawn to its
// start stamp) is measured here without any supervisor and subtracted; what
// remains is the supervisor's share (goal: under 5 ms median).

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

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
using zelm::testing::now_ns;
using zelm::testing::stamps;

constexpr std::uint64_t delay_ms = 20;
constexpr std::uint32_t restarts = 60;
// How long each worker runs before it exits by itself: long enough to be
// fully started, so its exit is an ordinary one.
constexpr std::uint64_t run_ms = 50;

// The worker alone, with no supervisor: spawn to its start stamp, plus its
// exit stamp to the end of a blocking wait for it.
std::vector<double> worker_own_share(const fs::path& folder, int count) {
  const fs::path file = folder / "ref-starts.txt";
  const fs::path exit_file = folder / "ref-exits.txt";
  const int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_out < 0) die("cannot open /dev/null");
  std::vector<double> out;
  for (int i = 0; i < count; ++i) {
    fs::remove(file);
    fs::remove(exit_file);
    testing::WorkerProcess worker(
        {"DEVWORKER_START_STAMP=" + file.string(), "DEVWORKER_NO_PORT=1",
         "DEVWORKER_EXIT_STAMP=" + exit_file.string(), "DEVWORKER_EXIT_AFTER_MS=" + std::to_string(run_ms)},
        null_out);
    const long long t0 = worker.spawned_ns();
    worker.wait_exit();
    const long long t1 = now_ns();
    const auto started = stamps(file);
    const auto exited = stamps(exit_file);
    if (started.empty() || exited.empty()) die("the worker left no stamps");
    out.push_back(static_cast<double>((started[0].second - t0) + (t1 - exited[0].second)) / 1e6);
  }
  ::close(null_out);
  return out;
}

}  // namespace

int main() {
  zelm::testing::pin_to_one_cpu();
  ::signal(SIGPIPE, SIG_IGN);
  const zelm::testing::TempDir scratch("zelm-restart-bench");
  const fs::path& folder = scratch.path();
  const fs::path starts = folder / "starts.txt";
  const fs::path exits = folder / "exits.txt";

  supervisor::Config config;
  config.data_folder = folder / "data";
  config.program = testing::worker_program();
  config.backoff_base_ms = delay_ms;
  config.backoff_max_ms = delay_ms;
  config.max_restarts = std::numeric_limits<std::uint32_t>::max();
  config.env = {{"DEVWORKER_NO_PORT", "1"},
                {"DEVWORKER_EXIT_AFTER_MS", std::to_string(run_ms)},
                {"DEVWORKER_START_STAMP", starts.string()},
                {"DEVWORKER_EXIT_STAMP", exits.string()}};
  auto s = supervisor::Supervisor::spawn(config);
  if (!s) die("spawn failed: " + s.error().message);
  if (!(*s)->wait_until([&](const supervisor::WorkerView& v) { return v.attempts > restarts; },
                        std::chrono::minutes(2))) {
    die("restarts did not happen");
  }
  (*s)->kill(5000);
  if (!supervisor::wait_for_threads_ended(std::chrono::seconds(30))) die("threads did not end");

  const auto st = stamps(starts);
  const auto ex = stamps(exits);
  std::map<long, long long> exit_of;
  for (const auto& [pid, ns] : ex) exit_of[pid] = ns;
  std::vector<double> gaps;
  for (std::size_t k = 0; k + 1 < st.size(); ++k) {
    const auto it = exit_of.find(st[k].first);
    if (it == exit_of.end()) continue;
    gaps.push_back(static_cast<double>(st[k + 1].second - it->second) / 1e6 - static_cast<double>(delay_ms));
  }
  if (gaps.size() < 10) die("too few restarts measured");
  const auto reference = worker_own_share(folder, 40);

  const double g = median(gaps), r = median(reference);
  std::printf("worker exit to next launch, minus the %llu ms delay (%zu restarts, medians):\n",
              static_cast<unsigned long long>(delay_ms), gaps.size());
  std::printf("  exit stamp to next start stamp, less delay: %7.3f ms\n", g);
  std::printf("  the worker's own share (start-up and exit), no supervisor: %7.3f ms\n", r);
  std::printf("  supervisor's own share (difference):        %7.3f ms (goal: under 5 ms)\n", g - r);
  return 0;
}
