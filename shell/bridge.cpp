#include "bridge.hpp"

#include <exception>

namespace zelm::shell {

// A queue of jobs served by a fixed set of threads. With one thread the jobs
// run one at a time in the order they were queued.
class Bridge::Lane {
 public:
  explicit Lane(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
  }
  ~Lane() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void push(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
  void serve() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // closing and nothing left
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

CommandResult dispatch(AppState& state, const CommandTable& table, std::string_view command,
                       const json::Value& args) {
  const Command* entry = table.find(command);
  if (!entry) return std::unexpected(unknown_command(command));
  if (!args.is_null() && !args.is_object()) {
    return std::unexpected(
        Rejection{"invalid args for command `" + std::string(command) + "`: expected a JSON object"});
  }
  static const json::Value no_args = json::Value::object();
  const Args view(command, args.is_null() ? no_args : args);
  try {
    return entry->run(state, view);
  } catch (const std::exception& ex) {
    // Only the blocking chat job runs code that may throw from deep inside a
    // library; it reports that as its own failure code.
    if (entry->mode == Mode::blocking)
      return std::unexpected(CoreError::make("CHAT_FAILED", std::string("chat task failed: ") + ex.what()));
    return std::unexpected(Rejection{"command `" + std::string(command) + "` failed: " + ex.what()});
  } catch (...) {
    if (entry->mode == Mode::blocking)
      return std::unexpected(CoreError::make("CHAT_FAILED", "chat task failed: unknown failure"));
    return std::unexpected(Rejection{"command `" + std::string(command) + "` failed"});
  }
}

Bridge::Bridge(AppState& state, CommandTable table, std::size_t pool_size)
    : state_(state),
      table_(std::move(table)),
      serial_(std::make_unique<Lane>(1)),
      pool_(std::make_unique<Lane>(pool_size == 0 ? 1 : pool_size)) {}

Bridge::~Bridge() {
  drain();
  pool_.reset();
  serial_.reset();
}

void Bridge::submit(std::string command, json::Value args, ReplyFn reply) {
  {
    std::lock_guard lock(mutex_);
    ++in_flight_;
  }
  const Command* entry = table_.find(command);
  // Unknown names and bad arguments go through the command thread too, so
  // every reply except a chat's comes back in request order.
  Lane& lane = entry && entry->mode == Mode::blocking ? *pool_ : *serial_;
  lane.push([this, command = std::move(command), args = std::move(args), reply = std::move(reply)] {
    CommandResult result = dispatch(state_, table_, command, args);
    try {
      reply(std::move(result));
    } catch (...) {
      // A transport that cannot deliver a reply has lost its peer; the
      // command itself has run, so there is nothing more to do.
    }
    finished();
  });
}

void Bridge::finished() {
  std::lock_guard lock(mutex_);
  if (--in_flight_ == 0) idle_.notify_all();
}

void Bridge::drain() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return in_flight_ == 0; });
}

}  // namespace zelm::shell
