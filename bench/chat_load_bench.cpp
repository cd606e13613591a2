// The page's status poll, one panelStatus call, through the bridge: its
// latency with no chat in flight, then with eight chats that the stand-in
// worker holds for 30 seconds each (the whole chat pool busy). Prints medians
// and 99th percentiles of both phases and their ratio; a chat must never
// delay a poll, so the ratio should stay near 1.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bridge_call.hpp"
#include "shell/app_state.hpp"
#include "shell/bridge.hpp"
#include "shell/commands.hpp"
#include "zelm/testing/bench.hpp"
#include "zelm/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace zelm;
using Clock = std::chrono::steady_clock;

namespace {

using bench::call;
using testing::die;

struct Latency {
  double median_us = 0;
  double p99_us = 0;
};

Latency summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 99 / 100]};
}

Latency measure(shell::Bridge& bridge, int rounds) {
  std::vector<double> poll_us;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto panel = call(bridge, "panelStatus", json::Value::object());
    auto t1 = Clock::now();
    if (!panel || (*panel)["status"]["state"] != "IDLE" || (*panel)["control"]["state"] != "RUNNING") {
      die("panelStatus did not show the running worker");
    }
    poll_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  return summarise(poll_us);
}

}  // namespace

int main(int argc, char** argv) {
  zelm::testing::pin_to_one_cpu();
  std::signal(SIGPIPE, SIG_IGN);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 1000;
  constexpr int chats = 8;

  const testing::TempDir scratch("zelm-bench");
  const fs::path& folder = scratch.path();

  Latency idle{}, loaded{};
  int answered_early = 0;
  {
    shell::AppState state;
    state.data_folder = folder;
    shell::Bridge bridge(state, shell::build_command_table());
    // Each chat waits 30 s in the worker before its answer.
    bench::start_worker(bridge, json::Value{{"DEVWORKER_CHAT_DELAY_MS", "30000"}},
                        [](const json::Value& view) { return view["state"] == "IDLE"; });

    (void)measure(bridge, rounds / 10);  // warm-up
    idle = measure(bridge, rounds);

    std::atomic<int> done{0};
    const json::Value hi = json::Value::parse(R"({"messages":[{"role":"user","content":"hi"}]})");
    for (int i = 0; i < chats; ++i) {
      bridge.submit("workerChat", hi, [&done](shell::CommandResult) { done.fetch_add(1); });
    }
    loaded = measure(bridge, rounds);
    answered_early = done.load();

    // Stopping the worker cuts the chats short; the bridge waits for them.
    (void)call(bridge, "killSidecar", json::Value{{"graceMs", 5000}});
    bridge.drain();
  }
  std::error_code ec;
  fs::remove_all(folder, ec);

  std::printf("rounds: %d per phase; %d chats held 30 s by the worker in the second phase\n", rounds, chats);
  std::printf("%-14s %12s %12s %12s %12s\n", "", "idle med us", "idle p99 us", "chats med us",
              "chats p99 us");
  std::printf("%-14s %12.1f %12.1f %12.1f %12.1f\n", "panelStatus", idle.median_us, idle.p99_us,
              loaded.median_us, loaded.p99_us);
  std::printf("with chats / without (median): panelStatus %.2f\n", loaded.median_us / idle.median_us);
  std::printf("chats answered while measuring: %d of %d (expected 0: all were still in flight)\n",
              answered_early, chats);
  return answered_early == 0 ? 0 : 1;
}
