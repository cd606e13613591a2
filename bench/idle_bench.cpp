// Idle time from a source that announces its changes (GNOME's idle monitor,
// played by the fake on a private session bus) against today's X11 path (the
// X server of a private Xvfb, read at the keeper's cadence), with the real
// keeper, its system clock and watch, and the stand-in worker:
//
//  1. Wake-ups per hour of the keeper's thread and of the watch's thread
//     (voluntary context switches, from /proc) while a worker waits for idle
//     time and while one runs under an idle requirement (goal: 0 on the
//     announcing source).
//  2. The owner's input to "PAUSED" under a 1 min requirement (goal: median
//     at most 2500 ms): the monitor's input signal, against real X input
//     (xdotool) read every 2 s. The X path's reading is the X server's own
//     idle time plus an offset set before each input, so that what ends the
//     idle spell is the X server seeing the input.

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "keeper/keeper.hpp"
#include "kept_worker.hpp"
#include "platform/platform.hpp"
#include "zelm/testing/bench.hpp"
#include "zelm/testing/fake_desktop.hpp"
#include "zelm/testing/files.hpp"
#include "zelm/testing/headless_x.hpp"
#include "zelm/testing/limits.hpp"
#include "zelm/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace zelm;

namespace {

using zelm::testing::die;
using zelm::testing::median;
using zelm::testing::now_ns;

constexpr auto kWait = std::chrono::seconds(30);
constexpr auto running_span = std::chrono::seconds(10);
constexpr auto waiting_span = std::chrono::seconds(31);
constexpr int input_rounds = 12;
constexpr std::uint64_t hour_ms = 3600000;

// Voluntary context switches of this process's threads called `name`: each
// is one time the thread went to sleep, so one wake-up after it.
unsigned long long switches_of(const std::string& name) {
  unsigned long long total = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string comm = zelm::testing::read_file(task.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm != name) continue;
    const std::string status = zelm::testing::read_file(task.path() / "status");
    const auto at = status.find("voluntary_ctxt_switches:");
    if (at != std::string::npos) total += std::stoull(status.substr(at + 24));
  }
  return total;
}

struct Woken {
  double keeper_per_hour = 0;   // the keeper's own count of ended waits
  double threads_per_hour = 0;  // keeper and watch threads, from /proc
};

Woken count_over(keeper::Keeper& k, std::chrono::seconds span) {
  // What arming the watches and the last look set off settles first.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::uint64_t looks = k.wakeups();
  const unsigned long long threads = switches_of("zelm-keeper") + switches_of("zelm-watch");
  std::this_thread::sleep_for(span);
  const double scale = 3600.0 / static_cast<double>(span.count());
  return {static_cast<double>(k.wakeups() - looks) * scale,
          static_cast<double>(switches_of("zelm-keeper") + switches_of("zelm-watch") - threads) * scale};
}

supervisor::Config worker_config(const fs::path& folder, std::uint32_t idle_minutes,
                                 policy::IdleReading first) {
  auto p = testing::limits(std::nullopt, idle_minutes);
  // The power supply stays out of it: both paths judge idle time alone.
  p.pause_on_battery = false;
  return bench::kept_worker(folder, std::move(p), first);
}

using bench::spawn_kept;

bool wait_state(supervisor::Supervisor& s, supervisor::State state) {
  return s.wait_until(
      [&](const supervisor::WorkerView& v) {
        return v.state == state && (state != supervisor::State::paused || !v.status_port.has_value());
      },
      kWait);
}

void point_at(const std::string& session, const std::string& system, const std::string& display) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", session.c_str(), 1);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", system.c_str(), 1);
  if (display.empty()) {
    ::unsetenv("DISPLAY");
  } else {
    ::setenv("DISPLAY", display.c_str(), 1);
  }
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("XDG_SESSION_TYPE");
}

struct Path {
  Woken waiting;
  Woken running;
  std::vector<double> to_paused;
};

Path gnome(const fs::path& folder) {
  testing::FakeDesktop desktop;
  auto& mutter = desktop.start("mutter");
  point_at(desktop.session().address(), testing::no_bus, "");
  Path result;
  keeper::Keeper k;
  {
    // An hour's requirement with the owner just gone: the worker waits.
    auto s = spawn_kept(k, worker_config(folder, 60, 0));
    if (!mutter.holds_watches(0, 1)) die("the keeper never armed its idle watch");
    result.waiting = count_over(k, waiting_span);
    if (mutter.send("idle " + std::to_string(hour_ms + 60000)) != "ok" ||
        !wait_state(*s, supervisor::State::running)) {
      die("the worker never ran");
    }
    if (!mutter.holds_watches(1, 0)) die("the keeper never armed its input watch");
    result.running = count_over(k, running_span);
    s->kill(5000);
  }
  auto s = spawn_kept(k, worker_config(folder, 1, hour_ms));
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> phase_ms(0, 1999);
  for (int round = 0; round < input_rounds; ++round) {
    if (!wait_state(*s, supervisor::State::running) || !mutter.holds_watches(1, 0))
      die("the worker never ran");
    std::this_thread::sleep_for(std::chrono::milliseconds(phase_ms(random)));
    const long long input = now_ns();
    if (mutter.send("input") != "ok") die("the fake monitor failed");
    if (!wait_state(*s, supervisor::State::paused)) die("the worker was not paused");
    result.to_paused.push_back(static_cast<double>(now_ns() - input) / 1e6);
    if (mutter.send("idle 70000") != "ok") die("the fake monitor failed");
  }
  k.shut_down();
  s->kill(5000);
  return result;
}

// Moves the pointer of the X server, back and forth: real input it counts.
void x_input(const std::string& display, int n) {
  const std::string step = n % 2 == 0 ? "1" : "-1";
  testing::PipedChild xdotool({"xdotool", "mousemove_relative", "--", step, step}, {"DISPLAY=" + display},
                              false, STDOUT_FILENO);
  if (xdotool.wait() != 0) die("xdotool failed");
}

Path x11(const fs::path& folder, const std::string& display) {
  point_at(testing::no_bus, testing::no_bus, display);
  if (platform::idle_milliseconds() == std::nullopt) die("the X server gives no idle time");
  std::atomic<long long> offset{0};
  Path result;
  keeper::Keeper k([&] {
    return keeper::system_clock([&]() -> platform::IdleSample {
      const auto x = platform::idle_milliseconds();
      if (!x) return {};
      return {platform::IdleOrigin::x11, *x + static_cast<std::uint64_t>(offset.load())};
    });
  });
  {
    auto s = spawn_kept(k, worker_config(folder, 60, 0));
    // The first look after the spawn's poke may still be under way.
    const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (k.wakeups() == 0 && std::chrono::steady_clock::now() < settle) std::this_thread::yield();
    result.waiting = count_over(k, waiting_span);
    offset = static_cast<long long>(2 * hour_ms);
    k.policy_saved(*worker_config(folder, 60, 0).policy);
    if (!wait_state(*s, supervisor::State::running)) die("the worker never ran");
    result.running = count_over(k, running_span);
    s->kill(5000);
  }
  offset = static_cast<long long>(2 * hour_ms);
  const auto config = worker_config(folder, 1, hour_ms);
  auto s = spawn_kept(k, config);
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> phase_ms(0, 1999);
  for (int round = 0; round < input_rounds; ++round) {
    if (!wait_state(*s, supervisor::State::running)) die("the worker never ran");
    // The X server's own count starts afresh and must pass a reading cycle
    // well, so that the input, not the offset, is what brings the reading
    // below 1 min.
    x_input(display, 2 * round);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto x = platform::idle_milliseconds();
    if (!x || *x >= 60000) die("the X server's idle time is not usable");
    offset = 60000 - static_cast<long long>(*x);
    std::this_thread::sleep_for(std::chrono::milliseconds(phase_ms(random)));
    const long long input = now_ns();
    x_input(display, 2 * round + 1);
    if (!wait_state(*s, supervisor::State::paused)) die("the worker was not paused");
    result.to_paused.push_back(static_cast<double>(now_ns() - input) / 1e6);
    offset = static_cast<long long>(2 * hour_ms);
    k.policy_saved(*config.policy);
  }
  k.shut_down();
  s->kill(5000);
  return result;
}

double ratio(double a, double b) { return b == 0 ? 0 : a / b; }

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  testing::pin_to_one_cpu();
  const auto xvfb = testing::find_program("Xvfb");
  if (!xvfb) die("Xvfb is not installed (scripts/install-deps installs it)");
  testing::HeadlessX server;
  if (!server.start(*xvfb)) die("cannot start Xvfb");
  const testing::TempDir scratch("zelm-idle-bench");
  const Path announced = gnome(scratch.path());
  const Path polled = x11(scratch.path(), server.display());

  std::printf(
      "Wake-ups per hour (keeper's looks / keeper and watch threads), GNOME's monitor vs the X11 path:\n");
  std::printf("  waiting for idle time (%lld s):  %.0f / %.0f  vs  %.0f / %.0f   ratio %.3f (goal: 0)\n",
              static_cast<long long>(waiting_span.count()), announced.waiting.keeper_per_hour,
              announced.waiting.threads_per_hour, polled.waiting.keeper_per_hour,
              polled.waiting.threads_per_hour,
              ratio(announced.waiting.threads_per_hour, polled.waiting.threads_per_hour));
  std::printf(
      "  running under the requirement (%lld s):  %.0f / %.0f  vs  %.0f / %.0f   ratio %.3f (goal: 0)\n",
      static_cast<long long>(running_span.count()), announced.running.keeper_per_hour,
      announced.running.threads_per_hour, polled.running.keeper_per_hour, polled.running.threads_per_hour,
      ratio(announced.running.threads_per_hour, polled.running.threads_per_hour));
  const double fast = median(announced.to_paused);
  const double slow = median(polled.to_paused);
  std::printf("Input to PAUSED (%d rounds each), median / max:\n", input_rounds);
  std::printf("  GNOME's monitor:  %.1f ms / %.1f ms (goal: median at most 2500 ms)\n", fast,
              *std::max_element(announced.to_paused.begin(), announced.to_paused.end()));
  std::printf("  X11, read every 2 s:  %.1f ms / %.1f ms\n", slow,
              *std::max_element(polled.to_paused.begin(), polled.to_paused.end()));
  std::printf("  ratio of the medians: %.3f\n", ratio(fast, slow));
  return 0;
}
