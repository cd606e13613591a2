/*
 * Tests how supervisors report changes through Config::on_change and how ChangeRelay forwards
 * them. A Recorder keeps every Change its listener hears. news() keeps those that entered a state
 * or told a revocation, and states_entered() keeps their states. The supervisor tests drive real
 * launches through SupervisorFixture and compare the recorded sequence. The relay tests call a
 * listener directly and across threads.
 */
#include "supervisor/changes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "supervisor/supervisor.hpp"
#include "zelm/testing/loopback_server.hpp"
#include "zelm/testing/supervisor_support.hpp"

namespace zelm::supervisor {
namespace {

using testing::SupervisorFixture;
using testing::wait_for_state;
using zelm::testing::LoopbackServer;
using zelm::testing::Script;

// Every change a listener heard, in order. The listener holds what it records: a supervisor's own threads
// may still tell it of their last events after the test let its handle go.
class Recorder {
 public:
  ChangeListener listener() {
    // The lambda holds its own copy of the shared pointer, so recording still works after the
    // Recorder is destroyed.
    return [heard = heard_](const Change& change) {
      std::lock_guard lock(heard->mutex);
      heard->changes.push_back(change);
    };
  }
  std::vector<Change> changes() const {
    std::lock_guard lock(heard_->mutex);
    return heard_->changes;
  }
  // The changes that entered a state or told a revocation.
  std::vector<Change> news() const {
    std::vector<Change> out;
    for (const Change& c : changes()) {
      if (c.entered || c.revoked) out.push_back(c);
    }
    return out;
  }
  std::vector<State> states_entered() const {
    std::vector<State> out;
    for (const Change& c : news()) out.push_back(c.state);
    return out;
  }

 private:
  struct Heard {
    std::mutex mutex;
    std::vector<Change> changes;
  };
  std::shared_ptr<Heard> heard_ = std::make_shared<Heard>();
};

class SupervisorChanges : public SupervisorFixture {
 protected:
  Config heard(Config config) {
    config.on_change = recorder_.listener();
    return config;
  }
  Recorder recorder_;
};

TEST_F(SupervisorChanges, EachStateEnteredIsMarkedOnce) {
  // The script prints a status port and then blocks reading stdin, so the worker stays up until it
  // is killed.
  auto s = spawn_ok(heard(script_config("echo RAVILO_STATUS_PORT=4321; read line")));
  ASSERT_TRUE(s);
  ASSERT_TRUE(wait_for_state(*s, State::running));
  s->pause(5000);
  ASSERT_TRUE(s->resume().has_value());
  ASSERT_TRUE(wait_for_state(*s, State::running));
  s->kill(5000);
  // Counted before the second kill, so the test can show that this kill was still reported.
  const std::size_t heard_before = recorder_.changes().size();
  // A second stop is still answered, so it is told, but it enters no state.
  s->kill(5000);
  const std::vector<Change> changes = recorder_.changes();
  ASSERT_GT(changes.size(), heard_before);
  EXPECT_FALSE(changes.back().entered);
  EXPECT_EQ(changes.back().state, State::down);
  // Resuming from pause passes through starting before running again, which gives these five
  // entered states in order.
  EXPECT_EQ(recorder_.states_entered(), (std::vector<State>{State::running, State::paused, State::starting,
                                                            State::running, State::down}));
  for (const Change& c : changes) {
    EXPECT_EQ(c.id, s->id());
    EXPECT_FALSE(c.revoked);
  }
}

TEST_F(SupervisorChanges, GivingUpIsToldWithItsReasonAndTheRestartsBeforeAreNot) {
  Config config = heard(script_config("exit 3"));
  // With a 1 ms backoff and two restarts allowed, a script that exits with code 3 every time soon
  // uses up its budget.
  config.backoff_base_ms = 1;
  config.backoff_max_ms = 1;
  config.max_restarts = 2;
  auto s = spawn_ok(config);
  ASSERT_TRUE(s);
  ASSERT_TRUE(wait_for_state(*s, State::error));
  // Every restart stays STARTING: the one state entered is the end.
  EXPECT_EQ(recorder_.news(), (std::vector<Change>{{.id = s->id(),
                                                    .state = State::error,
                                                    .entered = true,
                                                    .last_error = s->control_status().last_error,
                                                    .revoked = false}}));
  EXPECT_EQ(s->control_status().last_error, "sidecar exited (code 3) after 2 restarts; giving up");
}

TEST_F(SupervisorChanges, OnlyARevocationTheWorkerConfirmedIsTold) {
  const struct {
    const char* reply_status;
    bool revoked;
  } rows[] = {{"200", true}, {"503", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reply_status);
    LoopbackServer server([status = std::string(row.reply_status)](const std::string&) {
      return Script{"HTTP/1.1 " + status + " X\r\n\r\n"};
    });
    Recorder recorder;
    Config config = script_config("echo RAVILO_STATUS_PORT=" + std::to_string(server.port()) + "; read line");
    config.on_change = recorder.listener();
    auto s = spawn_ok(config);
    ASSERT_TRUE(s);
    ASSERT_TRUE(wait_for_state(*s, State::running));
    EXPECT_EQ(s->revoke(5000).has_value(), row.revoked);
    const std::vector<Change> changes = recorder.news();
    ASSERT_FALSE(changes.empty());
    // When confirmed, the last news is the revocation itself: its state is down, but this change
    // did not enter it. When refused, no revocation is told, so the last news is still the entry
    // into running.
    const Change last{.id = s->id(),
                      .state = row.revoked ? State::down : State::running,
                      .entered = !row.revoked,
                      .last_error = std::nullopt,
                      .revoked = row.revoked};
    EXPECT_EQ(changes.back(), last);
    // Stops the worker with no wait before the next row.
    s->kill(0);
  }
}

TEST(ChangeRelay, HandsChangesToTheSubscriberOfTheMoment) {
  const Change change{.id = "sidecar-1", .state = State::error, .entered = true, .last_error = "gave up"};
  Recorder first, second;
  ChangeListener listener;
  {
    ChangeRelay relay;
    listener = relay.listener();
    listener(change);  // nobody subscribed yet: dropped
    relay.subscribe(first.listener());
    listener(change);
    relay.subscribe(second.listener());
    listener(change);
    relay.subscribe({});
    listener(change);
  }
  // The relay is gone; its listener still may be called.
  listener(change);
  // Each subscriber hears only the one call made while it held the subscription. Calls before the
  // first subscribe, after the empty one and after the relay ended reach nobody.
  EXPECT_EQ(first.changes(), std::vector<Change>{change});
  EXPECT_EQ(second.changes(), std::vector<Change>{change});
}

TEST(ChangeRelay, EndingASubscriptionWaitsForTheCallInProgress) {
  ChangeRelay relay;
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::atomic<bool> finished = false;
  // The subscriber signals that it is running, then blocks until released, so a call is in
  // progress when the subscription ends.
  relay.subscribe([&](const Change&) {
    std::unique_lock lock(mutex);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    finished = true;
  });
  std::thread caller([listener = relay.listener()] { listener(Change{}); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
  }
  std::atomic<bool> ending = false;
  bool finished_when_ended = false;
  // subscribe({}) has to wait for the relay's mutex, which the running call holds. So finished is
  // already true by the time subscribe returns.
  std::thread ender([&] {
    ending = true;
    relay.subscribe({});
    finished_when_ended = finished;
  });
  while (!ending) std::this_thread::yield();
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  caller.join();
  ender.join();
  EXPECT_TRUE(finished_when_ended);
}

}  // namespace
}  // namespace zelm::supervisor
