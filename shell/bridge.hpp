#pragma once

// The bridge between a transport and the core: synchronous commands run one
// at a time, in arrival order, on one command lane; blocking commands run on
// a small pool so that they never delay the others.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "shell/app_state.hpp"
#include "shell/command_table.hpp"

namespace zelm::shell {

using ReplyFn = std::function<void(CommandResult)>;

class Bridge {
 public:
  static constexpr std::size_t default_pool_size = 8;

  Bridge(AppState& state, CommandTable table, std::size_t pool_size = default_pool_size);
  ~Bridge();  // finishes every submitted call, then joins its threads
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Queues one call and returns at once. `reply` is called exactly once, on
  // the command thread or a pool thread. `args` must be a JSON object or
  // null (no arguments); anything else is rejected.
  void submit(std::string command, json::Value args, ReplyFn reply);

  // Runs one call and returns its result, for a transport whose thread
  // waits for the answer anyway. A synchronous command runs right here when
  // the command lane is idle (nothing queued, nothing running) and holds the
  // lane meanwhile, so later calls queue behind it; otherwise the call queues
  // and waits as a submitted one would.
  [[nodiscard]] CommandResult call(std::string command, json::Value args);

  // Blocks until every call submitted, or running through call(), so far has
  // been answered.
  void drain();

 private:
  class Lane;  // one queue served by a fixed set of threads

  [[nodiscard]] Lane& lane_for(std::string_view command);
  void enqueue(Lane& lane, std::string command, json::Value args, ReplyFn reply);
  void started();
  void finished();

  AppState& state_;
  CommandTable table_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t in_flight_ = 0;
  std::unique_ptr<Lane> serial_;
  std::unique_ptr<Lane> pool_;
};

// Runs one command right here, on the calling thread (used by the bridge's
// lanes and by tests that need no threads).
[[nodiscard]] CommandResult dispatch(AppState& state, const CommandTable& table, std::string_view command,
                                     const json::Value& args);

}  // namespace zelm::shell
