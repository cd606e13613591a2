// The keeper of the limits end to end: real supervisors launching the
// stand-in worker, with the time, the local clock and the owner's input
// moved by the test.

#include <signal.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "keeper/keeper.hpp"
#include "supervisor/threads.hpp"
#include "zelm/testing/limits.hpp"
#include "zelm/testing/manual_clock.hpp"
#include "zelm/testing/temp_dir.hpp"
#include "zelm/testing/worker_fixture.hpp"

namespace zelm::keeper {
namespace {

using supervisor::State;
using supervisor::Supervisor;
using zelm::testing::limits;

constexpr auto kWait = std::chrono::seconds(20);
// Monday 7 December 2026, 00:00 UTC; the manual clock reads local time as UTC.
constexpr std::int64_t monday_ms = 1796601600LL * 1000;
constexpr std::int64_t minute_ms = 60000;

std::int64_t at(int day, int hour, int minute, int second = 0) {
  return monday_ms + ((day * 24 + hour) * 60 + minute) * minute_ms + second * 1000;
}

policy::LocalMoment moment_at(std::int64_t unix_ms) { return policy::utc_moment_at(unix_ms / 1000); }

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

const std::string outside = "outside the active-hours window in policy.json";

class KeeperE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  void TearDown() override {
    keeper_.shut_down();
    for (auto& s : started_) s->kill(0);
    started_.clear();
    EXPECT_TRUE(supervisor::wait_for_threads_ended(kWait));
  }

  // The configuration spawnSidecar makes, with the gate judging at the
  // manual clock's moment and idle time.
  supervisor::Config config(policy::Policy p) {
    supervisor::Config c;
    c.data_folder = dir_.path() / "data";
    c.program = zelm::testing::worker_program();
    c.policy = std::move(p);
    c.moment_override = moment_at(time_.now());
    c.idle_source = policy::FixedIdle{0};
    return c;
  }

  std::shared_ptr<Supervisor> spawn(supervisor::Config c) {
    auto s = keeper_.spawn(std::move(c));
    if (!s) {
      ADD_FAILURE() << "spawn failed: " << s.error().message;
      return nullptr;
    }
    started_.push_back(*s);
    return *s;
  }

  // Waits on the supervisor's own notifications.
  static bool wait_running(Supervisor& s) {
    return s.wait_until([](const supervisor::WorkerView& v) { return v.state == State::running; }, kWait);
  }

  // Moves the time and waits for the keeper to have acted on it.
  void move_to(std::int64_t unix_ms) {
    time_.set(unix_ms);
    ASSERT_TRUE(time_.parked());
  }
  void move_by(std::int64_t ms) { move_to(time_.now() + ms); }

  zelm::testing::TempDir dir_;
  zelm::testing::ManualTime time_{at(0, 12, 0)};
  Keeper keeper_{time_.factory()};
  std::vector<std::shared_ptr<Supervisor>> started_;
};

TEST_F(KeeperE2e, OutsideItsWindowItWaitsStartsAtTheStartAndPausesAtTheEnd) {
  auto s = spawn(config(limits(policy::ActiveHours{"22:00", "06:00", std::nullopt})));
  ASSERT_TRUE(s);
  ASSERT_TRUE(time_.parked());
  auto c = s->control_status();
  EXPECT_EQ(c.state, State::paused);
  EXPECT_EQ(c.pid, std::nullopt);
  EXPECT_EQ(c.attempts, 0u);
  EXPECT_EQ(c.last_error, "waiting for your limits: " + outside);
  EXPECT_EQ(keeper_.planned(), (Wake{at(0, 22, 0), std::nullopt}));

  move_to(at(0, 21, 59, 59));
  EXPECT_EQ(s->control_status().state, State::paused);
  EXPECT_EQ(s->control_status().attempts, 0u);

  move_to(at(0, 22, 0));
  ASSERT_TRUE(wait_running(*s));
  c = s->control_status();
  EXPECT_EQ(c.attempts, 1u);
  EXPECT_EQ(c.last_error, std::nullopt);
  EXPECT_EQ(keeper_.planned(), (Wake{at(1, 6, 0), std::nullopt}));

  move_to(at(1, 6, 0));
  c = s->control_status();
  EXPECT_EQ(c.state, State::paused);
  EXPECT_EQ(c.pid, std::nullopt);
  EXPECT_EQ(c.last_error, "waiting for your limits: " + outside);
  EXPECT_EQ(keeper_.planned(), (Wake{at(1, 22, 0), std::nullopt}));
  ASSERT_TRUE(c.log_path);
  ASSERT_TRUE(supervisor::wait_for_threads_ended(kWait));
  const std::string log = read_text(*c.log_path);
  EXPECT_NE(log.find("[zelm] resumed: within your limits\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[zelm] paused: " + outside + "\n"), std::string::npos) << log;

  // The next evening it starts again, in a launch of its own.
  move_to(at(1, 22, 0));
  ASSERT_TRUE(wait_running(*s));
  EXPECT_EQ(s->control_status().attempts, 2u);
}

TEST_F(KeeperE2e, ASetClockIsJudgedAtOnce) {
  time_.set(at(0, 23, 0));
  auto s = spawn(config(limits(policy::ActiveHours{"22:00", "06:00", std::nullopt})));
  ASSERT_TRUE(s);
  ASSERT_TRUE(wait_running(*s));
  ASSERT_TRUE(time_.parked());
  EXPECT_EQ(keeper_.planned(), (Wake{at(1, 6, 0), std::nullopt}));
  // Set back to 20:00: outside, long before the planned edge.
  time_.jump(at(0, 20, 0));
  ASSERT_TRUE(time_.parked());
  EXPECT_EQ(s->control_status().state, State::paused);
  EXPECT_EQ(keeper_.planned(), (Wake{at(0, 22, 0), std::nullopt}));
  // Set forward into the window again.
  time_.jump(at(0, 23, 30));
  ASSERT_TRUE(time_.parked());
  ASSERT_TRUE(wait_running(*s));
}

TEST_F(KeeperE2e, UnderAnIdleRequirementInputPausesWithinTwoSecondsAndIdleTimeResumes) {
  // Ten seconds after the owner's last input (the keeper is not running yet).
  time_.input();
  time_.set(time_.now() + 10000);
  auto s = spawn(config(limits(std::nullopt, 1)));
  ASSERT_TRUE(s);
  // Created from a refusal at idle 0: the first look finds 10 s of idle.
  ASSERT_TRUE(time_.parked());
  EXPECT_EQ(s->control_status().last_error,
            "waiting for your limits: machine idle for 0 min; policy requires 1 min");
  EXPECT_EQ(keeper_.planned(), (Wake{std::nullopt, 30000}));
  move_by(30000);
  EXPECT_EQ(s->control_status().state, State::paused);
  EXPECT_EQ(keeper_.planned(), (Wake{std::nullopt, 20000}));
  move_by(20000);
  ASSERT_TRUE(wait_running(*s));
  EXPECT_EQ(keeper_.planned(), (Wake{std::nullopt, 2000}));

  // The owner comes back: the next reading, at most 2 s later, pauses it.
  const std::uint64_t reads = time_.idle_reads();
  time_.input();
  move_by(2000);
  EXPECT_EQ(time_.idle_reads(), reads + 1);
  auto c = s->control_status();
  EXPECT_EQ(c.state, State::paused);
  EXPECT_EQ(c.pid, std::nullopt);
  EXPECT_EQ(c.last_error, "waiting for your limits: machine idle for 0 min; policy requires 1 min");

  // One minute without input later it works again.
  move_by(30000);
  EXPECT_EQ(s->control_status().state, State::paused);
  move_by(28000);
  ASSERT_TRUE(wait_running(*s));
  EXPECT_EQ(s->control_status().attempts, 2u);
}

TEST_F(KeeperE2e, TheOwnersPauseAndStopAreNeverUndone) {
  const auto night = limits(policy::ActiveHours{"22:00", "06:00", std::nullopt});
  auto paused = spawn(config(night));
  auto stopped = spawn(config(night));
  ASSERT_TRUE(paused && stopped);
  ASSERT_TRUE(time_.parked());
  // A pause and a stop by the owner while the keeper waits: the window
  // opening later starts neither, and the keeper's reason is gone.
  paused->pause(5000);
  stopped->kill(5000);
  keeper_.owner_acted();
  ASSERT_TRUE(time_.parked());
  EXPECT_EQ(keeper_.planned(), Wake{});
  EXPECT_EQ(paused->control_status().last_error, std::nullopt);
  move_to(at(0, 22, 0));
  EXPECT_EQ(paused->control_status().state, State::paused);
  EXPECT_EQ(paused->control_status().attempts, 0u);
  EXPECT_EQ(stopped->control_status().state, State::down);
  EXPECT_EQ(stopped->control_status().attempts, 0u);

  // Paused by the owner while it runs: neither the end of the window nor
  // the next start undoes it.
  auto running = spawn(config(night));
  ASSERT_TRUE(running);
  ASSERT_TRUE(wait_running(*running));
  running->pause(5000);
  keeper_.owner_acted();
  move_to(at(1, 6, 0));
  move_to(at(1, 22, 0));
  const auto c = running->control_status();
  EXPECT_EQ(c.state, State::paused);
  EXPECT_EQ(c.attempts, 1u);
  EXPECT_EQ(c.last_error, std::nullopt);
}

TEST_F(KeeperE2e, SavedLimitsApplyAtOnce) {
  auto s = spawn(config(limits(policy::ActiveHours{"22:00", "06:00", std::nullopt})));
  ASSERT_TRUE(s);
  ASSERT_TRUE(time_.parked());
  // The window is dropped: it starts without waiting for the evening.
  keeper_.policy_saved(limits(std::nullopt));
  ASSERT_TRUE(wait_running(*s));
  ASSERT_TRUE(time_.parked());
  EXPECT_EQ(keeper_.planned(), Wake{});

  // Contribution switched off: stopped for good, with the reason.
  auto off = limits(std::nullopt);
  off.enabled = false;
  keeper_.policy_saved(off);
  ASSERT_TRUE(time_.parked());
  auto c = s->control_status();
  EXPECT_EQ(c.state, State::down);
  EXPECT_EQ(c.last_error, "contribution is disabled in policy.json");
  keeper_.policy_saved(limits(std::nullopt));
  ASSERT_TRUE(time_.parked());
  EXPECT_EQ(s->control_status().state, State::down);
}

TEST_F(KeeperE2e, WithoutAWindowOrIdleRequirementTheKeeperNeverWakes) {
  auto s = spawn(config(limits(std::nullopt)));
  ASSERT_TRUE(s);
  ASSERT_TRUE(wait_running(*s));
  ASSERT_TRUE(time_.parked());
  EXPECT_EQ(keeper_.planned(), Wake{});
  const std::uint64_t woken = keeper_.wakeups();
  move_by(24 * 60 * minute_ms);
  EXPECT_EQ(keeper_.wakeups(), woken);
  EXPECT_EQ(time_.idle_reads(), 0u);
}

TEST_F(KeeperE2e, ContributionSwitchedOffIsAnErrorAsBefore) {
  auto off = limits(policy::ActiveHours{"22:00", "06:00", std::nullopt});
  off.enabled = false;
  auto refused = keeper_.spawn(config(off));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (supervisor::SpawnError{policy::RefusalKind::policy_disabled,
                                                     "contribution is disabled in policy.json"}));
}

}  // namespace
}  // namespace zelm::keeper
