#include "bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace zelm::shell {
namespace {

using namespace std::chrono_literals;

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
