#include "history/recorder.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <numeric>
#include <string>

#include "zelm/testing/loopback_server.hpp"
#include "zelm/testing/supervisor_support.hpp"

namespace zelm::history {
namespace {

using namespace std::chrono_literals;
using supervisor::State;
using supervisor::testing::SupervisorFixture;
using supervisor::testing::wait_for_state;
using zelm::testing::LoopbackServer;
using zelm::testing::Script;

std::string status_body(const char* state, std::uint64_t jobs, std::int64_t lifetime) {
  return std::string(R"({"state":")") + state + R"(","jobsCompleted":)" + std::to_string(jobs) +
         R"(,"tokensProduced":)" + std::to_string(jobs * 120) +
         R"(,"uptimeMs":1,"wallet":{"currency":"ZELM","spendable":false,"beta":true,"balanceUnits":0,)"
         R"("todayEarnedUnits":0,"lifetimeEarnedUnits":)" +
         std::to_string(lifetime) + R"(,"recent":[]}})";
}

Totals sum(const std::vector<Bucket>& buckets) {
  Totals out;
  for (const Bucket& b : buckets) out += b.totals;
  return out;
}

class RecorderTest : public SupervisorFixture {
 protected:
  void SetUp() override {
    SupervisorFixture::SetUp();
    ASSERT_EQ(recorder_.open({.file = dir_.path() / file_name, .cadence = 20ms}), std::nullopt);
  }

  // A worker that announces the scripted server's port and stops on "shutdown".
  supervisor::Config config() {
    supervisor::Config c =
        script_config("echo RAVILO_STATUS_PORT=" + std::to_string(server_.port()) + "; read line");
    c.on_change = recorder_.change_listener();
    return c;
  }

  void answer(std::string body) {
    std::lock_guard lock(mutex_);
    body_ = std::move(body);
  }

  // Until the worker's answer as it is now has been read and recorded: two
  // more status requests, so one began after the answer changed, and a look
  // after that.
  void wait_for_fresh_look() {
    const std::size_t asked = server_.requests().size();
    ASSERT_TRUE(
        server_.wait_requests([&](const auto& requests) { return requests.size() >= asked + 2; }, 20s));
    ASSERT_TRUE(recorder_.wait_for_looks(looks() + 1, 20s));
  }

  // How many looks the recorder has taken so far.
  std::uint64_t looks() {
    std::uint64_t n = 0;
    while (recorder_.wait_for_looks(n + 1, 0ms)) ++n;
    return n;
  }

  // Until the last day's figures satisfy `done`, looking again after every
  // look of the recorder (and every 10 ms, for time that is still pending).
  bool wait_for_day(const std::function<bool(const Totals&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      if (done(sum(recorder_.query(Range::day)))) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      (void)recorder_.wait_for_looks(looks() + 1, 10ms);
    }
  }

  std::mutex mutex_;
  std::string body_ = status_body("IDLE", 0, 500);
  LoopbackServer server_{LoopbackServer::Respond([this](const std::string&) {
    std::lock_guard lock(mutex_);
    return Script{"HTTP/1.1 200 OK\r\n\r\n" + body_};
  })};
  Recorder recorder_;
};

TEST_F(RecorderTest, GainsAreCountedWithinEachSeriesAndSurviveAReopening) {
  auto s = spawn_ok(config());
  ASSERT_TRUE(s);
  recorder_.watch(s);
  ASSERT_TRUE(wait_for_state(*s, State::running));
  wait_for_fresh_look();

  answer(status_body("EXECUTING", 1, 525));
  wait_for_fresh_look();
  // Reset: every counter goes back, then gains again in the new series.
  answer(status_body("IDLE", 0, 100));
  wait_for_fresh_look();
  answer(status_body("EXECUTING", 2, 150));
  wait_for_fresh_look();

  const Totals day = sum(recorder_.query(Range::day));
  EXPECT_EQ(day.earned_units, 25u + 50u);
  EXPECT_EQ(day.jobs, 1u + 2u);
  EXPECT_EQ(day.tokens, 120u + 240u);
  EXPECT_GT(day.ms_in(Activity::working), 0u);
  EXPECT_GT(day.ms_in(Activity::ready), 0u);
  EXPECT_EQ(day.restarts, 0u);

  s->kill(5000);
  recorder_.shut_down();
  const Totals closed = sum(recorder_.query(Range::day));

  Recorder reopened;
  ASSERT_EQ(reopened.open({.file = dir_.path() / file_name}), std::nullopt);
  const Totals again = sum(reopened.query(Range::day));
  EXPECT_EQ(again, closed);
  EXPECT_EQ(again.earned_units, 75u);
}

TEST_F(RecorderTest, NoLooksWhileNoWorkerRunsAndTheTimeIsStillCounted) {
  auto s = spawn_ok(config());
  ASSERT_TRUE(s);
  recorder_.watch(s);
  ASSERT_TRUE(wait_for_state(*s, State::running));
  // While it runs, the cadence brings looks of its own.
  ASSERT_TRUE(recorder_.wait_for_looks(looks() + 5, 20s));

  // pause returns once every change of the pause has been reported.
  s->pause(5000);
  ASSERT_TRUE(wait_for_day([](const Totals& t) { return t.ms_in(Activity::paused) > 0; }));
  // At most one look still follows the last report; a cadence of 20 ms would bring a dozen.
  const std::uint64_t paused = looks();
  EXPECT_FALSE(recorder_.wait_for_looks(paused + 2, 300ms));
  // The paused time goes on growing without a look.
  const std::uint64_t so_far = sum(recorder_.query(Range::day)).ms_in(Activity::paused);
  EXPECT_TRUE(wait_for_day([&](const Totals& t) { return t.ms_in(Activity::paused) > so_far; }));

  s->kill(5000);
  ASSERT_TRUE(wait_for_day([](const Totals& t) { return t.ms_in(Activity::stopped) > 0; }));
  const Totals day = sum(recorder_.query(Range::day));
  EXPECT_EQ(day.ms_in(Activity::held), 0u);
  EXPECT_EQ(day.ms_in(Activity::error), 0u);
}

TEST_F(RecorderTest, TimeHeldByTheLimitsIsHeldTime) {
  auto s = supervisor::Supervisor::spawn_waiting(config(), "outside the active-hours window in policy.json");
  ASSERT_TRUE(s.has_value());
  started_.push_back(*s);
  recorder_.watch(*s);
  ASSERT_TRUE(wait_for_day([](const Totals& t) { return t.ms_in(Activity::held) > 0; }));
  EXPECT_FALSE(recorder_.wait_for_looks(3, 300ms));
  const Totals day = sum(recorder_.query(Range::day));
  EXPECT_EQ(day.ms_in(Activity::paused), 0u);
  EXPECT_EQ(day.ms_in(Activity::working) + day.ms_in(Activity::ready), 0u);
}

TEST_F(RecorderTest, RestartsAreCountedAndGivingUpIsErrorTime) {
  supervisor::Config c = script_config("exit 3");
  c.on_change = recorder_.change_listener();
  c.backoff_base_ms = 1;
  c.backoff_max_ms = 1;
  c.max_restarts = 3;
  auto s = spawn_ok(std::move(c));
  ASSERT_TRUE(s);
  recorder_.watch(s);
  ASSERT_TRUE(wait_for_state(*s, State::error));
  ASSERT_TRUE(wait_for_day([](const Totals& t) { return t.ms_in(Activity::error) > 0; }));
  EXPECT_EQ(sum(recorder_.query(Range::day)).restarts, 3u);
}

}  // namespace
}  // namespace zelm::history
