// The window mode against a bare WebKitGTK window (bench/bare_webview.cpp)
// under a private Xvfb, in one run:
//   first paint  start to the page's first contentful paint, as the page
//              measures it, against the bare window's start to its static
//              page's (median of ratios of runs taken together: the app,
//              the bare window as WebKitGTK draws by default, and the bare
//              window drawing without GL as the app's window does)
//   first call start to the page's first answered dataDir call (median)
//   memory     summed PSS of the app and its web processes with the page
//              open, against the bare window's (median of runs)
//   tray app   summed PSS of the app and all its processes started with
//              --background, and 90 s after its window was closed, against
//              the headless app's
//   size       the stripped executable with the page embedded, and the
//              window module it loads beside it
//   idle CPU   CPU time of all the app's processes over 60 s with the window
//              hidden and no worker
// Usage: window_bench [--runs N] [--idle-seconds S] [--closed-seconds S]

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process_tools.hpp"
#include "window/desktop_fixture.hpp"

namespace {

using namespace zelm::testing;
namespace fs = std::filesystem;

std::int64_t now_us(clockid_t clock) {
  timespec ts;
  ::clock_gettime(clock, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The page's first contentful paint (Unix milliseconds), once it has painted.
// With the time from the page's navigation to that paint, its own boot.
constexpr const char* first_paint_js =
    "const e = performance.getEntriesByName('first-contentful-paint')[0];"
    "return e ? [performance.timeOrigin + e.startTime, e.startTime] : null;";

double pss_mib(pid_t root) {
  long kib = 0;
  for (const pid_t pid : process_tree(root)) kib += std::max(pss_kib(pid), 0L);
  return kib / 1024.0;
}

// CPU time of every thread of the process tree, in nanoseconds.
std::int64_t cpu_ns(pid_t root) {
  std::int64_t total = 0;
  for (const pid_t pid : process_tree(root)) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream schedstat(task.path() / "schedstat");
      std::int64_t on_cpu = 0;
      if (schedstat >> on_cpu) total += on_cpu;
    }
  }
  return total;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Lets the web processes finish their start-up work before memory is read.
void settle() { std::this_thread::sleep_for(3s); }

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  int idle_seconds = 60;
  int closed_seconds = 90;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--runs") runs = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--idle-seconds") idle_seconds = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--closed-seconds") closed_seconds = std::atoi(argv[i + 1]);
  }
  Desktop desktop;

  // A bare window's run: its first paint from the start and from its navigation, and its PSS.
  struct Bare {
    std::vector<double> paint, boot, pss;
  };
  // Runs the bare window once ("cpu": drawing without GL); false when it never painted.
  const auto run_bare = [&](Bare& bare, const std::vector<std::string>& args) {
    AppHome home;
    const std::int64_t wall_start = now_us(CLOCK_REALTIME);
    StdioApp window(
        StdioApp::Options{.env = home.env(desktop), .exe = bin_path("bare_webview"), .args = args});
    const auto painted = window.next_line(60s);
    if (!painted || !painted->is_array()) {
      std::fprintf(stderr, "window_bench: the bare window never painted its page\n%s",
                   window.stderr_text().c_str());
      return false;
    }
    bare.paint.push_back((*painted)[0].get<double>() - wall_start / 1000.0);
    bare.boot.push_back((*painted)[1].get<double>());
    settle();
    bare.pss.push_back(pss_mib(window.pid()));
    (void)window.finish(30s);
    return true;
  };
  Bare bare, bare_cpu;
  std::vector<double> app_paint, app_boot, app_call, app_pss;
  for (int run = 0; run < runs; ++run) {
    {
      AppHome home;
      const std::int64_t wall_start = now_us(CLOCK_REALTIME);
      const std::int64_t start = now_us(CLOCK_MONOTONIC);
      WindowApp app(home.env(desktop));
      json first, painted;
      if (!wait_until(
              [&] {
                first = app.probe("firstAnswers");
                return first.contains("dataDir");
              },
              60s) ||
          !wait_until(
              [&] {
                painted = app.eval(first_paint_js);
                return painted.is_array();
              },
              60s)) {
        std::fprintf(stderr, "window_bench: the page never painted or never called dataDir\n%s",
                     app.stderr_text().c_str());
        return 1;
      }
      app_call.push_back((first["dataDir"].get<std::int64_t>() - start) / 1000.0);
      app_paint.push_back(painted[0].get<double>() - wall_start / 1000.0);
      app_boot.push_back(painted[1].get<double>());
      settle();
      app_pss.push_back(pss_mib(app.pid()));
      if (app.finish(30s) != 0) return 1;
    }
    if (!run_bare(bare, {}) || !run_bare(bare_cpu, {"cpu"})) return 1;
  }
  // Each run's app and bare windows ran back to back, so the ratio is taken per run: a busy moment of the
  // machine weighs on both sides of one ratio.
  const auto pair_ratio = [](const std::vector<double>& app, const std::vector<double>& bare) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < app.size(); ++i) ratios.push_back(app[i] / bare[i]);
    return median(ratios);
  };
  for (const auto& [name, reference] :
       {std::pair<const char*, const Bare&>{"bare window", bare},
        std::pair<const char*, const Bare&>{"bare window drawing without GL", bare_cpu}}) {
    std::printf("start to first paint: app %.1f ms, %s %.1f ms, ratio %.2f (median of runs; goal <= 1.20)\n",
                median(app_paint), name, median(reference.paint), pair_ratio(app_paint, reference.paint));
    std::printf("navigation to first paint (the page's own boot): app %.1f ms, %s %.1f ms, ratio %.2f\n",
                median(app_boot), name, median(reference.boot), pair_ratio(app_boot, reference.boot));
    std::printf("PSS with the page open: app %.1f MiB, %s %.1f MiB, ratio %.2f (goal <= 1.20)\n",
                median(app_pss), name, median(reference.pss), median(app_pss) / median(reference.pss));
  }
  std::printf("start to first answered dataDir: app %.1f ms\n", median(app_call));

  // The app that lives in the tray all day, against the headless app.
  double headless_pss = 0, background_pss = 0, closed_pss = 0;
  {
    AppHome home;
    Child headless({bin_path("ravilo-worker-ui").string(), "--headless", "--port", "0"}, home.env(desktop));
    if (!headless.first_line()) {
      std::fprintf(stderr, "window_bench: the headless app printed no address\n%s", headless.err().c_str());
      return 1;
    }
    settle();
    headless_pss = pss_mib(headless.pid());
    headless.signal(SIGTERM);
    (void)headless.wait_exit(30s);
  }
  {
    AppHome home;
    WindowApp background(home.env(desktop), {"--background"});
    if (!wait_until([&] { return background.probe("window")["tray"] != ""; }, 60s)) {
      std::fprintf(stderr, "window_bench: the background app made no tray\n%s",
                   background.stderr_text().c_str());
      return 1;
    }
    settle();
    background_pss = pss_mib(background.pid());
    if (background.finish(30s) != 0) return 1;
  }
  {
    AppHome home;
    WindowApp app(home.env(desktop));
    if (!wait_until([&] { return app.probe("firstAnswers").contains("dataDir"); }, 60s)) return 1;
    settle();
    app.probe("close");
    // Past the grace after which a closed window lets its web view go.
    std::this_thread::sleep_for(std::chrono::seconds(closed_seconds));
    closed_pss = pss_mib(app.pid());
    if (app.finish(30s) != 0) return 1;
  }
  std::printf("PSS of the whole app with --background: %.1f MiB, ratio %.2f to headless (goal <= 1.30)\n",
              background_pss, background_pss / headless_pss);
  std::printf("PSS %d s after the window was closed: %.1f MiB, ratio %.2f to headless (goal <= 1.30)\n",
              closed_seconds, closed_pss, closed_pss / headless_pss);
  std::printf("PSS of the headless app: %.1f MiB\n", headless_pss);

  TempDir scratch("zelm-bench");
  // MiB of the file stripped, or -1 when strip fails.
  const auto stripped_mib = [&](const std::string& name) {
    const fs::path stripped = scratch.path() / name;
    const std::string strip = "strip -o '" + stripped.string() + "' '" + bin_path(name).string() + "'";
    return std::system(strip.c_str()) == 0 ? fs::file_size(stripped) / 1048576.0 : -1.0;
  };
  const double executable = stripped_mib("ravilo-worker-ui"), module = stripped_mib("zelm-window.so");
  if (executable >= 0 && module >= 0) {
    std::printf("stripped executable and window module: %.2f MiB (%.2f + %.2f; goal <= 5 MiB)\n",
                executable + module, executable, module);
  }

  AppHome home;
  WindowApp app(home.env(desktop));
  if (!wait_until([&] { return app.probe("firstAnswers").contains("dataDir"); }, 60s)) return 1;
  app.probe("close");
  settle();
  const std::int64_t before = cpu_ns(app.pid());
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const std::int64_t after = cpu_ns(app.pid());
  std::printf("CPU over %d s hidden, no worker: %.1f ms for %zu processes (goal <= 50 ms)\n", idle_seconds,
              (after - before) / 1e6, process_tree(app.pid()).size());
  return app.finish(30s) == 0 ? 0 : 1;
}
