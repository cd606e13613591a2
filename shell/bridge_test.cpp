#include "shell/bridge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace zelm::shell {
namespace {

using namespace std::chrono_literals;

// Long enough for anything that should happen at once on a loaded machine.
constexpr auto deadline = 10s;
// How long a test watches for something that must not happen.
constexpr auto watch = 100ms;

std::string this_thread_id() {
  std::ostringstream id;
  id << std::this_thread::get_id();
  return id.str();
}

template <typename T>
bool done(std::future<T>& f) {
  return f.wait_for(deadline) == std::future_status::ready;
}
template <typename T>
bool still_waiting(std::future<T>& f) {
  return f.wait_for(watch) == std::future_status::timeout;
}

// A one-shot signal between threads; every wait has a deadline.
class Signal {
 public:
  void raise() { promise_.set_value(); }
  [[nodiscard]] bool wait() const { return future_.wait_for(deadline) == std::future_status::ready; }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
};

// Commands that log their names in the order they ran. `hold` (synchronous)
// answers the id of the thread it ran on, once it has said that it began and
// has been let go; `first` and `second` are synchronous, `chat` blocking,
// `peek` a read and `ask` a slow read that answer the id of their thread.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> log;
  Signal hold_began, let_go;

  void note(std::string what) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(what));
  }
  std::vector<std::string> ran() {
    std::lock_guard lock(mutex);
    return log;
  }

  CommandTable table() {
    CommandTable t;
    t.add("hold", {Mode::synchronous, [this](AppState&, const Args&) -> CommandResult {
                     note("hold");
                     hold_began.raise();
                     if (!let_go.wait()) return ok_text("never let go");
                     return ok_text(this_thread_id());
                   }});
    for (const char* name : {"first", "second"})
      t.add(name, {Mode::synchronous, [this, name](AppState&, const Args&) -> CommandResult {
                     note(name);
                     return ok_text(name);
                   }});
    t.add("chat", {Mode::blocking, [this](AppState&, const Args&) -> CommandResult {
                     note("chat");
                     return ok_text("chat");
                   }});
    for (auto [name, mode] : {std::pair{"peek", Mode::read}, std::pair{"ask", Mode::slow_read}})
      t.add(name, {mode, [this, name](AppState&, const Args&) -> CommandResult {
                     note(name);
                     return ok_text(this_thread_id());
                   }});
    return t;
  }
};

std::future<CommandResult> submitted(Bridge& bridge, std::string command) {
  auto reply = std::make_shared<std::promise<CommandResult>>();
  auto future = reply->get_future();
  bridge.submit(std::move(command), nullptr, [reply](CommandResult r) { reply->set_value(std::move(r)); });
  return future;
}

// A call from a thread of its own; `caller` receives that thread's id.
std::future<CommandResult> called(Bridge& bridge, std::string command, std::string* caller = nullptr) {
  return std::async(std::launch::async, [&bridge, command, caller] {
    if (caller != nullptr) *caller = this_thread_id();
    return bridge.call(command, nullptr);
  });
}

// A blocking command waits for a gate that the test opens only after a
// synchronous command submitted later has been answered.
TEST(Bridge, BlockingCommandsNeverHoldUpSynchronousOnes) {
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  CommandTable table;
  table.add("slow", {Mode::blocking, [gate](AppState&, const Args&) -> CommandResult {
                       gate.wait();
                       return ok_text("slow");
                     }});
  table.add("fast",
            {Mode::synchronous, [](AppState&, const Args&) -> CommandResult { return ok_text("fast"); }});
  AppState state;
  Bridge bridge(state, std::move(table), 2);

  std::promise<CommandResult> slow_reply, fast_reply;
  bridge.submit("slow", nullptr, [&](CommandResult r) { slow_reply.set_value(std::move(r)); });
  bridge.submit("slow", nullptr, [](CommandResult) {});
  bridge.submit("fast", nullptr, [&](CommandResult r) { fast_reply.set_value(std::move(r)); });
  auto fast = fast_reply.get_future();
  ASSERT_EQ(fast.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(*fast.get(), "fast");
  open.set_value();
  EXPECT_EQ(*slow_reply.get_future().get(), "slow");
  bridge.drain();
}

TEST(Bridge, SynchronousCommandsRunOneAtATimeInOrder) {
  std::atomic<int> running{0}, most{0};
  std::vector<int> order;
  CommandTable table;
  table.add("step", {Mode::synchronous, [&](AppState&, const Args& args) -> CommandResult {
                       const int now = ++running;
                       most = std::max(most.load(), now);
                       order.push_back(static_cast<int>(*args.optional_u64("n").value()));
                       --running;
                       return ok_null();
                     }});
  AppState state;
  {
    Bridge bridge(state, std::move(table));
    for (int i = 0; i < 100; ++i) bridge.submit("step", {{"n", i}}, [](CommandResult) {});
  }  // the destructor answers everything first
  EXPECT_EQ(most.load(), 1);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

// A call answers what a submission would; reads, and a synchronous command
// on an idle lane, run on the caller's own thread; a blocking one never.
TEST(Bridge, ACallAnswersLikeASubmissionAndRunsHereOnlyWhenSynchronous) {
  struct Case {
    Mode mode;
    bool on_caller;
  };
  for (const Case c : {Case{Mode::synchronous, true}, Case{Mode::read, true}, Case{Mode::slow_read, true},
                       Case{Mode::blocking, false}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    CommandTable table;
    table.add("where",
              {c.mode, [](AppState&, const Args&) -> CommandResult { return ok_text(this_thread_id()); }});
    AppState state;
    Bridge bridge(state, std::move(table));
    const CommandResult here = bridge.call("where", nullptr);
    ASSERT_TRUE(here.has_value());
    EXPECT_EQ(*here == this_thread_id(), c.on_caller);
    EXPECT_EQ(bridge.call("nope", nullptr),
              CommandResult(std::unexpected(Rejection{"unknown command `nope`"})));
    EXPECT_EQ(bridge.call("where", json::Value::array()),
              CommandResult(
                  std::unexpected(Rejection{"invalid args for command `where`: expected a JSON object"})));
  }
}

// While a call runs on its caller's thread, a synchronous command that comes
// later, submitted or called, waits for it; a blocking one does not.
TEST(Bridge, ACallRunningHereHoldsTheLaneForLaterSynchronousCommands) {
  struct Case {
    const char* name;
    std::function<std::future<CommandResult>(Bridge&)> later;
    bool waits;
  };
  const Case cases[] = {
      {"submitted", [](Bridge& b) { return submitted(b, "first"); }, true},
      {"called", [](Bridge& b) { return called(b, "first"); }, true},
      {"blocking, submitted", [](Bridge& b) { return submitted(b, "chat"); }, false},
      {"blocking, called", [](Bridge& b) { return called(b, "chat"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    AppState state;
    Bridge bridge(state, recorder.table());
    std::string caller;
    auto hold = called(bridge, "hold", &caller);
    ASSERT_TRUE(recorder.hold_began.wait());
    auto later = c.later(bridge);
    if (c.waits) {
      EXPECT_TRUE(still_waiting(later));
    } else {
      ASSERT_TRUE(done(later));
    }
    recorder.let_go.raise();
    ASSERT_TRUE(done(hold));
    ASSERT_TRUE(done(later));
    EXPECT_EQ(*hold.get(), caller);  // it did run on the caller's thread
    const std::string name = c.waits ? "first" : "chat";
    EXPECT_EQ(*later.get(), name);
    EXPECT_EQ(recorder.ran(), (std::vector<std::string>{"hold", name}));
  }
}

// A command queued behind a busy lane is never overtaken by a later call:
// neither while a lane thread runs `hold`, nor in the moment after a call
// that ran `hold` here returns and its thread calls again at once.
TEST(Bridge, ACallNeverOvertakesAQueuedCommand) {
  for (const bool hold_here : {false, true}) {
    SCOPED_TRACE(hold_here ? "held by a call" : "held by a lane thread");
    Recorder recorder;
    AppState state;
    Bridge bridge(state, recorder.table());
    if (hold_here) {
      auto both = std::async(std::launch::async, [&bridge] {
        CommandResult held = bridge.call("hold", nullptr);
        return std::pair(std::move(held), bridge.call("second", nullptr));
      });
      ASSERT_TRUE(recorder.hold_began.wait());
      auto first = submitted(bridge, "first");
      EXPECT_TRUE(still_waiting(first));
      recorder.let_go.raise();
      ASSERT_TRUE(done(first));
      ASSERT_EQ(both.wait_for(deadline), std::future_status::ready);
      EXPECT_EQ(*both.get().second, "second");
    } else {
      auto held = submitted(bridge, "hold");
      ASSERT_TRUE(recorder.hold_began.wait());
      auto first = submitted(bridge, "first");
      auto later = called(bridge, "second");
      EXPECT_TRUE(still_waiting(later));
      recorder.let_go.raise();
      ASSERT_TRUE(done(held));
      ASSERT_TRUE(done(first));
      ASSERT_TRUE(done(later));
      EXPECT_EQ(*later.get(), "second");
    }
    EXPECT_EQ(recorder.ran(), (std::vector<std::string>{"hold", "first", "second"}));
  }
}

// A read is answered while a synchronous command holds the lane (a status
// read during a long stop), called or submitted; the commands that change
// state still wait their turn, and submitted reads keep their order.
TEST(Bridge, AReadNeverWaitsBehindTheCommandLane) {
  for (const bool hold_here : {false, true}) {
    SCOPED_TRACE(hold_here ? "held by a call" : "held by a lane thread");
    Recorder recorder;
    AppState state;
    Bridge bridge(state, recorder.table());
    auto hold = hold_here ? called(bridge, "hold") : submitted(bridge, "hold");
    ASSERT_TRUE(recorder.hold_began.wait());
    auto queued = submitted(bridge, "first");
    std::string caller;
    auto read_called = called(bridge, "peek", &caller);
    ASSERT_TRUE(done(read_called));
    EXPECT_EQ(*read_called.get(), caller);
    std::vector<std::future<CommandResult>> reads;
    for (const char* command : {"ask", "nope", "peek"}) reads.push_back(submitted(bridge, command));
    for (auto& r : reads) ASSERT_TRUE(done(r));
    EXPECT_FALSE(reads[1].get().has_value());
    EXPECT_TRUE(still_waiting(queued));
    EXPECT_TRUE(still_waiting(hold));
    recorder.let_go.raise();
    ASSERT_TRUE(done(hold));
    ASSERT_TRUE(done(queued));
    EXPECT_EQ(recorder.ran(), (std::vector<std::string>{"hold", "peek", "ask", "peek", "first"}));
  }
}

// Submitted reads of both kinds, and names that are no command, are
// answered in order, on one thread, even while the chat's pool is full.
TEST(Bridge, SubmittedReadsAreAnsweredInOrderOnOneThread) {
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  CommandTable table;
  table.add("chat", {Mode::blocking, [gate](AppState&, const Args&) -> CommandResult {
                       gate.wait();
                       return ok_null();
                     }});
  table.add("read", {Mode::read, [](AppState&, const Args&) -> CommandResult { return ok_null(); }});
  table.add("slow", {Mode::slow_read, [](AppState&, const Args&) -> CommandResult { return ok_null(); }});
  std::vector<int> answered;  // appended by the replies, on the thread that runs them
  std::set<std::string> threads;
  AppState state;
  {
    Bridge bridge(state, std::move(table), 2);
    for (int i = 0; i < 2; ++i) bridge.submit("chat", nullptr, [](CommandResult) {});
    std::promise<void> last;
    constexpr int count = 100;
    for (int i = 0; i < count; ++i) {
      const char* command = i % 5 == 4 ? "nope" : i % 2 == 0 ? "read" : "slow";
      bridge.submit(command, nullptr, [&, i](CommandResult) {
        answered.push_back(i);
        threads.insert(this_thread_id());
        if (i == count - 1) last.set_value();
      });
    }
    ASSERT_EQ(last.get_future().wait_for(deadline), std::future_status::ready);
    open.set_value();
  }
  ASSERT_EQ(answered.size(), 100u);
  EXPECT_TRUE(std::is_sorted(answered.begin(), answered.end()));
  EXPECT_EQ(threads.size(), 1u);
}

TEST(Bridge, DrainWaitsForACallRunningHere) {
  Recorder recorder;
  AppState state;
  Bridge bridge(state, recorder.table());
  auto hold = called(bridge, "hold");
  ASSERT_TRUE(recorder.hold_began.wait());
  auto drained = std::async(std::launch::async, [&bridge] { bridge.drain(); });
  EXPECT_TRUE(still_waiting(drained));
  recorder.let_go.raise();
  ASSERT_TRUE(done(drained));
  ASSERT_TRUE(done(hold));
  EXPECT_EQ(recorder.ran(), std::vector<std::string>{"hold"});
}

// Callers on several threads and a submitter at once: never two synchronous
// commands together, every one answered, the submitted ones in order, and no
// call ran before a submission that had returned when the call began.
TEST(Bridge, CallsAndSubmissionsTogetherRunOneAtATimeInArrivalOrder) {
  constexpr int callers = 4, each = 1000;
  std::atomic<int> running{0}, most{0}, ran{0}, submitted{0}, submitted_ran{0}, overtakes{0};
  std::vector<int> submitted_order;
  CommandTable table;
  table.add("step", {Mode::synchronous, [&](AppState&, const Args& args) -> CommandResult {
                       const int now = ++running;
                       most = std::max(most.load(), now);
                       if (const auto n = *args.optional_u64("n")) {
                         submitted_order.push_back(static_cast<int>(*n));
                         ++submitted_ran;
                       }
                       if (const auto after = *args.optional_u64("after");
                           after && static_cast<int>(*after) > submitted_ran)
                         ++overtakes;
                       ++ran;
                       --running;
                       return ok_null();
                     }});
  AppState state;
  Bridge bridge(state, std::move(table));
  std::vector<std::future<int>> threads;
  for (int t = 0; t < callers; ++t)
    threads.push_back(std::async(std::launch::async, [&] {
      int answered = 0;
      for (int i = 0; i < each; ++i)
        answered += bridge.call("step", {{"after", submitted.load()}}).has_value();
      return answered;
    }));
  for (int i = 0; i < each; ++i) {
    bridge.submit("step", {{"n", i}}, [](CommandResult) {});
    ++submitted;
  }
  for (auto& t : threads) {
    ASSERT_TRUE(done(t));
    EXPECT_EQ(t.get(), each);
  }
  bridge.drain();
  EXPECT_EQ(ran.load(), (callers + 1) * each);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(overtakes.load(), 0);
  ASSERT_EQ(submitted_order.size(), static_cast<std::size_t>(each));
  EXPECT_TRUE(std::is_sorted(submitted_order.begin(), submitted_order.end()));
}

TEST(Bridge, AFailingBlockingJobBecomesAChatFailure) {
  CommandTable table;
  table.add("boom", {Mode::blocking,
                     [](AppState&, const Args&) -> CommandResult { throw std::runtime_error("exploded"); }});
  AppState state;
  auto result = dispatch(state, table, "boom", nullptr);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(std::get<CoreError>(result.error()),
            CoreError::make("CHAT_FAILED", "chat task failed: exploded"));
}

TEST(CoreError, SerialisesExactlyCodeThenMessage) {
  EXPECT_EQ(CoreError::make("LOG_READ", "x").to_json().dump(), R"({"code":"LOG_READ","message":"x"})");
}

}  // namespace
}  // namespace zelm::shell
