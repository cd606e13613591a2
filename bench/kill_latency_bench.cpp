// From killSidecar to "DOWN", for a worker that exits on "shutdown", against
// the worker's own exit time: the same worker started here directly, sent
// "shutdown\n" and waited for with a blocking wait, no supervisor involved.
// The two are measured interleaved; the difference of the medians is what
// the supervisor adds (goal: under 2 ms). The worker also stamps the
// monotonic clock right before it exits, shown for reference.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "paths/paths.hpp"
#include "shell/app_state.hpp"
#include "shell/bridge.hpp"
#include "shell/commands.hpp"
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

constexpr int rounds = 40;

// The worker alone: launched with its port announced, then "shutdown\n" and a
// blocking wait for its exit. Returns the milliseconds from the write to the
// end of the wait.
double direct_exit(const fs::path& stamp) {
  testing::WorkerProcess worker(
      {"DEVWORKER_EXIT_STAMP=" + stamp.string(),
       "SIDECAR_STATUS_TOKEN=0000000000000000000000000000000000000000000000000000000000000000"});
  worker.wait_port_line();
  const long long t0 = now_ns();
  worker.send("shutdown\n");
  worker.wait_exit();
  const long long t1 = now_ns();
  return static_cast<double>(t1 - t0) / 1e6;
}

json::Ordered run(shell::AppState& state, const shell::CommandTable& table, const std::string& command,
                  const json::Value& args) {
  auto result = shell::dispatch(state, table, command, args);
  if (!result) die(command + " failed");
  return *result;
}

}  // namespace

int main() {
  zelm::testing::pin_to_one_cpu();
  ::signal(SIGPIPE, SIG_IGN);
  const zelm::testing::TempDir scratch("zelm-kill-bench");
  const fs::path& folder = scratch.path();
  const fs::path stamp = folder / "exit.txt";
  shell::AppState state;
  state.data_folder = folder / "data";
  const auto table = shell::build_command_table();

  std::vector<double> total, own, extra, direct;
  for (int i = 0; i < rounds; ++i) {
    fs::remove(stamp);
    direct.push_back(direct_exit(stamp));
    fs::remove(stamp);
    run(state, table, "spawnSidecar", {{"env", {{"DEVWORKER_EXIT_STAMP", stamp.string()}}}});
    // Wait until the worker runs, so its shutdown path is the one measured.
    for (const auto deadline = Clock::now() + std::chrono::seconds(10);;) {
      if (run(state, table, "coreStatus", json::Value::object())["state"] == "RUNNING") break;
      if (Clock::now() > deadline) die("the worker never announced its port");
    }
    const long long t0 = now_ns();
    run(state, table, "killSidecar", json::Value::object());
    const long long t1 = now_ns();
    if (run(state, table, "coreStatus", json::Value::object())["state"] != "DOWN") die("not DOWN after kill");
    const long long exited = testing::first_stamp(stamp);
    total.push_back(static_cast<double>(t1 - t0) / 1e6);
    own.push_back(static_cast<double>(exited - t0) / 1e6);
    extra.push_back(static_cast<double>(t1 - exited) / 1e6);
  }
  shell::run_exit_handler(state);
  std::printf("killSidecar to DOWN, worker exiting on shutdown (%d rounds, medians):\n", rounds);
  std::printf("  killSidecar call:                          %7.3f ms\n", median(total));
  std::printf("  the worker alone, shutdown to reaped exit: %7.3f ms\n", median(direct));
  std::printf("  extra (difference):                        %7.3f ms (goal: under 2 ms)\n",
              median(total) - median(direct));
  std::printf("  for reference: kill to the worker's exit stamp %.3f ms, stamp to DOWN %.3f ms\n",
              median(own), median(extra));
  return 0;
}
