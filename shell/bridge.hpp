#pragma once

// The bridge between a transport and the core: commands that change state
// run one at a time, in arrival order, on one command lane; reads never wait
// behind that lane (a status read is answered during a long stop); the chat
// runs on a small pool so that it never delays the others.
//
// A read answers the state as it is when it runs: a caller that needs the
// effect of a change it sent waits for that change's reply first.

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
  // a thread of the bridge. `args` must be a JSON object or null (no
  // arguments); anything else is rejected. Reads, and names that are no
  // command, are answered in the order they were submitted (on a read lane of
  // their own), as are the synchronous commands among themselves.
  void submit(std::string command, json::Value args, ReplyFn reply);

  // Runs one call and returns its result, for a transport whose thread
  // waits for the answer anyway. A read of either kind (or a name that is no
  // command) runs right here at once. A synchronous command runs right here when the
  // command lane is idle (nothing queued, nothing running) and holds the lane
  // meanwhile, so later calls queue behind it; otherwise the call queues and
  // waits as a submitted one would.
  [[nodiscard]] CommandResult call(std::string command, json::Value args);

  // Whether call() answers this command at once on the caller's thread,
  // waiting for no other command and no other process (Mode::read, or a name
  // that is no command): a transport serving many connections on one thread
  // may call() it there, and submit() the others.
  [[nodiscard]] bool answers_at_once(std::string_view command) const;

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
  std::unique_ptr<Lane> reads_;
  std::unique_ptr<Lane> pool_;
};

// Runs one command right here, on the calling thread (used by the bridge's
// lanes and by tests that need no threads).
[[nodiscard]] CommandResult dispatch(AppState& state, const CommandTable& table, std::string_view command,
                                     const json::Value& args);

}  // namespace zelm::shell
