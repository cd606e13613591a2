// The keeper of the limits: how often its thread wakes, and how soon the
// owner's input pauses a worker under an idle requirement.
//
//  1. Simulated spans on a manual clock (the keeper's own thread and a real
//     stand-in worker; only the time is simulated): an hour with no window
//     and no idle requirement (goal: no wake-up), a week with a window only
//     (goal: at most 2 per day), plus one set of the clock (goal: 1 more).
//  2. Real spans on the system clock and the platform's wake timer: a few
//     seconds with no limits and with a window whose edges are hours away
//     (goal: no wake-up).
//  3. Real time from a simulated input to "PAUSED" under an idle requirement,
//     the idle time read every 2 s (goal: at most 2.5 s median beyond the
//     worker's own stop), with the worker's exit stamp for reference.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "keeper/keeper.hpp"
#include "kept_worker.hpp"
#include "zelm/testing/bench.hpp"
#include "zelm/testing/limits.hpp"
#include "zelm/testing/manual_clock.hpp"
#include "zelm/testing/temp_dir.hpp"
#include "zelm/testing/worker_fixture.hpp"

namespace fs = std::filesystem;
using namespace zelm;

namespace {

using zelm::testing::die;
using zelm::testing::limits;
using zelm::testing::median;
using zelm::testing::now_ns;

// Monday 7 December 2026, 00:00 UTC.
constexpr std::int64_t monday_ms = 1796601600LL * 1000;
constexpr std::int64_t minute_ms = 60000;
constexpr auto kWait = std::chrono::seconds(30);
constexpr int input_rounds = 12;

supervisor::Config worker_config(const fs::path& folder, policy::Policy p,
                                 std::optional<policy::LocalMoment> moment = std::nullopt) {
  return bench::kept_worker(folder, std::move(p), std::uint64_t{24} * 60 * minute_ms, moment);
}

using bench::spawn_kept;

bool wait_state(supervisor::Supervisor& s, supervisor::State state) {
  return s.wait_until([&](const supervisor::WorkerView& v) { return v.state == state; }, kWait);
}

// Wake-ups of the keeper while the manual clock moves `span_ms` in `step_ms`
// steps; the keeper acts on every step before the next.
std::uint64_t simulated_wakeups(zelm::testing::ManualTime& time, keeper::Keeper& k, std::int64_t span_ms,
                                std::int64_t step_ms) {
  const std::uint64_t before = k.wakeups();
  for (std::int64_t moved = 0; moved < span_ms; moved += step_ms) {
    time.advance(step_ms);
    if (!time.parked()) die("the keeper never waited again");
  }
  return k.wakeups() - before;
}

void simulated(const fs::path& folder) {
  {
    zelm::testing::ManualTime time(monday_ms + 12 * 60 * minute_ms);
    keeper::Keeper k(time.factory());
    auto s = spawn_kept(k, worker_config(folder, limits(std::nullopt)));
    if (!wait_state(*s, supervisor::State::running) || !time.parked()) die("the worker never ran");
    const auto woken = simulated_wakeups(time, k, 60 * minute_ms, 1000);
    std::printf(
        "  no window, no idle requirement, 1 simulated hour:  %llu wake-ups, %llu idle readings (goal: 0)\n",
        static_cast<unsigned long long>(woken), static_cast<unsigned long long>(time.idle_reads()));
    k.shut_down();
    s->kill(5000);
  }
  {
    zelm::testing::ManualTime time(monday_ms);
    keeper::Keeper k(time.factory());
    auto s = spawn_kept(k, worker_config(folder, limits(policy::ActiveHours{"22:00", "06:00", std::nullopt}),
                                         policy::utc_moment_at(monday_ms / 1000)));
    if (!time.parked()) die("the keeper never waited");
    const auto launches_before = s->control_status().attempts;
    const auto woken = simulated_wakeups(time, k, 7 * 24 * 60 * minute_ms, minute_ms);
    const auto launches = s->control_status().attempts - launches_before;
    std::printf(
        "  window 22:00-06:00 only, 7 simulated days:          %llu wake-ups = %.2f per day, %u launches "
        "(goal: at most 2 per day)\n",
        static_cast<unsigned long long>(woken), static_cast<double>(woken) / 7.0, launches);
    const std::uint64_t before = k.wakeups();
    time.jump(time.now() - 3 * 60 * minute_ms);
    if (!time.parked()) die("the keeper never waited again");
    std::printf("  the clock set back 3 hours:                         %llu wake-up (goal: 1)\n",
                static_cast<unsigned long long>(k.wakeups() - before));
    k.shut_down();
    s->kill(5000);
  }
}

// A window of whole hours starting `from` hours after the local hour now.
policy::ActiveHours hours_from_now(int from, int to) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  auto hour = [&](int offset) {
    const int h = (local.tm_hour + offset + 24) % 24;
    return std::string(h < 10 ? "0" : "") + std::to_string(h) + ":00";
  };
  return {hour(from), hour(to), std::nullopt};
}

void real_spans(const fs::path& folder) {
  constexpr auto span = std::chrono::seconds(5);
  struct Case {
    const char* name;
    policy::Policy policy;
  };
  const Case cases[] = {
      {"no window, no idle requirement", limits(std::nullopt)},
      {"window only (next edge 2 to 3 hours away)", limits(hours_from_now(-1, 3))},
  };
  for (const Case& c : cases) {
    keeper::Keeper k;
    auto s = spawn_kept(k, worker_config(folder, c.policy));
    if (!wait_state(*s, supervisor::State::running)) die("the worker never ran");
    // The first look after the spawn's poke may still be under way.
    const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (k.wakeups() == 0 && std::chrono::steady_clock::now() < settle) std::this_thread::yield();
    const std::uint64_t before = k.wakeups();
    std::this_thread::sleep_for(span);
    std::printf("  %-42s %llu wake-ups in %lld s of real time (goal: 0)\n", c.name,
                static_cast<unsigned long long>(k.wakeups() - before), static_cast<long long>(span.count()));
    k.shut_down();
    s->kill(5000);
  }
}

void input_to_pause(const fs::path& folder) {
  // Milliseconds since the simulated last input, on the monotonic clock.
  std::atomic<long long> last_input_ns{now_ns() - 3600LL * 1000000000};
  keeper::Keeper k([&] {
    return keeper::system_clock([&]() -> platform::IdleSample {
      return {platform::IdleOrigin::x11, static_cast<std::uint64_t>((now_ns() - last_input_ns) / 1000000)};
    });
  });
  const fs::path stamp = folder / "exit-stamp.txt";
  auto config = worker_config(folder, limits(std::nullopt, 1));
  config.env["DEVWORKER_EXIT_STAMP"] = stamp.string();
  auto s = spawn_kept(k, config);
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> phase_ms(0, 1999);
  std::vector<double> to_paused, to_exit;
  for (int round = 0; round < input_rounds; ++round) {
    if (!wait_state(*s, supervisor::State::running)) die("the worker never ran");
    fs::remove(stamp);
    // The input lands anywhere in the keeper's 2 s reading cycle.
    std::this_thread::sleep_for(std::chrono::milliseconds(phase_ms(random)));
    const long long input = now_ns();
    last_input_ns = input;
    if (!s->wait_until(
            [](const supervisor::WorkerView& v) {
              return v.state == supervisor::State::paused && !v.status_port.has_value();
            },
            kWait)) {
      die("the worker was not paused");
    }
    const long long paused = now_ns();
    const long long exited = testing::first_stamp(stamp);
    to_paused.push_back(static_cast<double>(paused - input) / 1e6);
    to_exit.push_back(static_cast<double>(exited - input) / 1e6);
    // Idle for long again; the saved limits wake the keeper at once.
    last_input_ns = now_ns() - 3600LL * 1000000000;
    k.policy_saved(limits(std::nullopt, 1));
  }
  std::printf(
      "  input to PAUSED, idle read every 2 s (%d rounds): median %.1f ms, max %.1f ms (goal: median at most "
      "2500 ms)\n",
      input_rounds, median(to_paused), *std::max_element(to_paused.begin(), to_paused.end()));
  std::printf(
      "  for reference: input to the worker's exit stamp median %.1f ms; stamp to PAUSED median %.1f ms\n",
      median(to_exit), median(to_paused) - median(to_exit));
  k.shut_down();
  s->kill(5000);
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  const zelm::testing::TempDir scratch("zelm-keeper-bench");
  std::printf("Keeper wake-ups, simulated time:\n");
  simulated(scratch.path());
  std::printf("Keeper wake-ups, real time:\n");
  real_spans(scratch.path());
  std::printf("Owner's input to the worker's pause:\n");
  input_to_pause(scratch.path());
  return 0;
}
