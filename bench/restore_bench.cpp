// The owner's contribution carried over a restart, through the real app and the stand-in worker:
//   (a) from the start of the app to the start of its worker when the app carries the owner's intent on
//       by itself (`--stdio --restore`, intent "contributing"), against two references measured
//       interleaved in the same run: a plain spawnSidecar in an app already running (the reference the
//       goal is a ratio of), and the page's old road, the app started and then asked to spawnSidecar;
//   (b) wake-ups of an idle headless app whose restored worker waits for an active-hours window hours
//       away: context switches of each of its threads over a real span (goal: none from the keeper, and
//       the keeper's simulated figure stays at most 2.5 a day, see keeper_bench).
// The worker's start is its own monotonic stamp (DEVWORKER_START_STAMP); medians of single starts.

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "keeper/intent.hpp"
#include "paths/paths.hpp"
#include "policy/gate.hpp"
#include "policy/policy.hpp"
#include "process_tools.hpp"
#include "stdio_client.hpp"
#include "zelm/testing/bench.hpp"
#include "zelm/testing/files.hpp"
#include "zelm/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace zelm;
using namespace std::chrono_literals;

namespace {

using testing::die;
using testing::now_ns;

constexpr int rounds = 15;

class Home {
 public:
  Home() { fs::create_directories(data()); }
  fs::path data() const { return dir_.path() / "Library" / "Application Support" / "ZELM"; }
  fs::path stamps() const { return dir_.path() / "starts.txt"; }
  std::vector<std::string> env() const {
    return {"HOME=" + dir_.path().string(), "DEVWORKER_START_STAMP=" + stamps().string()};
  }

  void contributing(const policy::Policy& limits) const {
    if (!policy::write_policy(data(), limits)) die("cannot save the limits");
    testing::write_file(data() / paths::device_key_file, "{}");
    if (!keeper::write_intent(data(), keeper::Intent::contributing())) die("cannot write the intent");
  }
  void stopped() const {
    if (!keeper::write_intent(data(), keeper::Intent::stopped())) die("cannot write the intent");
  }

  // The monotonic time of the worker's start number `n` (from 1), once it has started.
  long long start_of(std::size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      std::ifstream in(stamps());
      std::vector<long long> seen;
      for (std::string pid, ns; in >> pid >> ns;) seen.push_back(std::stoll(ns));
      if (seen.size() >= n) return seen[n - 1];
      if (std::chrono::steady_clock::now() >= deadline) die("the worker never started");
      // Another process writes the stamp: there is no event to wait on from here.
      std::this_thread::sleep_for(200us);
    }
  }

 private:
  testing::TempDir dir_;
};

policy::Policy enabled() {
  policy::Policy p;
  p.enabled = true;
  return p;
}

double ms(long long ns) { return static_cast<double>(ns) / 1e6; }

void restart_to_worker() {
  std::vector<double> restored, page_road, plain;
  for (int round = 0; round < rounds; ++round) {
    {
      Home home;
      home.contributing(enabled());
      const long long t0 = now_ns();
      testing::StdioApp app({.env = home.env(), .args = {"--stdio", "--restore"}});
      restored.push_back(ms(home.start_of(1) - t0));
      if (app.finish(30s) != 0) die("the app did not end cleanly");
    }
    {
      Home home;
      home.contributing(enabled());
      home.stopped();
      const long long t0 = now_ns();
      testing::StdioApp app({.env = home.env()});
      if (!app.request("spawnSidecar", {{"env", nlohmann::json::object()}}).contains("ok"))
        die("spawn failed");
      page_road.push_back(ms(home.start_of(1) - t0));
      // The reference: the same start in the app that already runs.
      if (!app.request("killSidecar").contains("ok")) die("stop failed");
      const long long t1 = now_ns();
      if (!app.request("spawnSidecar", {{"env", nlohmann::json::object()}}).contains("ok"))
        die("spawn failed");
      plain.push_back(ms(home.start_of(2) - t1));
      if (app.finish(30s) != 0) die("the app did not end cleanly");
    }
  }
  const double r = testing::median(restored);
  const double p = testing::median(plain);
  const double road = testing::median(page_road);
  std::printf("(a) app start to worker start, medians of %d\n", rounds);
  std::printf("  carried on by the app (--stdio --restore):  %7.2f ms = %.2fx a plain spawnSidecar\n", r,
              r / p);
  std::printf("  app started, then spawnSidecar (page road): %7.2f ms = %.2fx\n", road, road / p);
  std::printf("  plain spawnSidecar in a running app:        %7.2f ms (reference)\n", p);
}

// Voluntary and involuntary context switches of every thread of `pid`, by thread name.
std::map<std::string, long> switches_by_thread(pid_t pid) {
  std::map<std::string, long> out;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    std::ifstream status(task.path() / "status");
    std::string name;
    long total = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Name:")) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.find("ctxt_switches:") != std::string::npos)
        total += std::stol(line.substr(line.find(':') + 1));
    }
    out[name + " " + task.path().filename().string()] += total;
  }
  return out;
}

void idle_wakeups() {
  Home home;
  policy::Policy p = enabled();
  // A window that opens in six hours and closes in seven (local time).
  const auto now = std::chrono::system_clock::now();
  const policy::LocalMoment m = policy::local_moment_at(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  const auto hhmm = [](int minute) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d", minute / 60 % 24, minute % 60);
    return std::string(text);
  };
  p.active_hours =
      policy::ActiveHours{hhmm(m.minute_of_day + 6 * 60), hhmm(m.minute_of_day + 7 * 60), std::nullopt};
  home.contributing(p);
  testing::Child app({testing::bin_path("ravilo-worker-ui").string(), "--headless", "--port", "0"},
                     home.env());
  if (!app.first_line()) die("the app printed no address");
  // Let start-up settle, then count over a real span.
  std::this_thread::sleep_for(2s);
  const auto before = switches_by_thread(app.pid());
  constexpr int span_s = 20;
  std::this_thread::sleep_for(std::chrono::seconds(span_s));
  const auto after = switches_by_thread(app.pid());
  std::printf("(b) idle headless app, worker waiting for a window 6 h away, %d s of real time:\n", span_s);
  long total = 0;
  for (const auto& [thread, count] : after) {
    const long woken = count - (before.count(thread) ? before.at(thread) : 0);
    total += woken;
    std::printf("  %-28s %4ld context switches\n", thread.c_str(), woken);
  }
  std::printf("  whole app: %ld (goal for the keeper: 0)\n", total);
  app.signal(SIGTERM);
  if (app.wait_exit(60s) != 0) die("the app did not end cleanly");
}

}  // namespace

int main(int argc, char** argv) {
  // --one-cpu: everything on the CPU this starts on (the worker then competes with the app's own start-up).
  if (argc > 1 && std::string(argv[1]) == "--one-cpu") testing::pin_to_one_cpu();
  restart_to_worker();
  idle_wakeups();
  return 0;
}
