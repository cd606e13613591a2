#include "shell/bridge.hpp"

#include <deque>
#include <exception>
#include <future>
#include <thread>
#include <vector>

namespace zelm::shell {

// A queue of jobs served by a fixed set of threads, at most `places` jobs at
// a time. A caller may also take a free place and run a job on its own
// thread, but only while nothing is queued, so that it overtakes no job; with
// one place the jobs, queued or not, run one at a time in arrival order.
class Bridge::Lane {
 public:
  explicit Lane(std::size_t places) : places_(places) {
    for (std::size_t i = 0; i < places; ++i) threads_.emplace_back([this] { serve(); });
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

  // Takes a place for a job the caller runs itself; false when a job is
  // queued or every place is taken. A true answer must be paired with leave().
  [[nodiscard]] bool try_take() {
    std::lock_guard lock(mutex_);
    if (!jobs_.empty() || running_ == places_) return false;
    ++running_;
    return true;
  }

  void leave() {
    bool queued = false;
    {
      std::lock_guard lock(mutex_);
      --running_;
      queued = !jobs_.empty();
    }
    if (queued) ready_.notify_one();
  }

 private:
  void serve() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock,
                    [this] { return (closing_ && jobs_.empty()) || (!jobs_.empty() && running_ < places_); });
        if (jobs_.empty()) return;  // closing and nothing left
        job = std::move(jobs_.front());
        jobs_.pop_front();
        ++running_;
      }
      job();
      std::lock_guard lock(mutex_);
      --running_;
    }
  }

  const std::size_t places_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::size_t running_ = 0;  // jobs running, on the lane's threads or a caller's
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
      reads_(std::make_unique<Lane>(1)),
      pool_(std::make_unique<Lane>(pool_size == 0 ? 1 : pool_size)) {}

Bridge::~Bridge() {
  drain();
  pool_.reset();
  reads_.reset();
  serial_.reset();
}

Bridge::Lane& Bridge::lane_for(std::string_view command) {
  const Command* entry = table_.find(command);
  // A name that is no command changes nothing: it is refused at once, in
  // order with the reads.
  if (entry == nullptr) return *reads_;
  switch (entry->mode) {
    case Mode::synchronous:
      return *serial_;
    case Mode::read:
    case Mode::slow_read:
      return *reads_;
    case Mode::blocking:
      return *pool_;
  }
  return *serial_;
}

bool Bridge::answers_at_once(std::string_view command) const {
  const Command* entry = table_.find(command);
  return entry == nullptr || entry->mode == Mode::read;
}

void Bridge::submit(std::string command, json::Value args, ReplyFn reply) {
  started();
  Lane& lane = lane_for(command);
  enqueue(lane, std::move(command), std::move(args), std::move(reply));
}

CommandResult Bridge::call(std::string command, json::Value args) {
  started();
  if (Lane& lane = lane_for(command); &lane == reads_.get()) {
    // A read waits for nothing: it runs right here, beside anything else.
    struct Finished {
      Bridge& bridge;
      ~Finished() { bridge.finished(); }
    } finished{*this};
    return dispatch(state_, table_, command, args);
  }
  Lane& lane = lane_for(command);
  if (&lane == serial_.get() && lane.try_take()) {
    struct Leave {
      Bridge& bridge;
      ~Leave() {
        bridge.serial_->leave();
        bridge.finished();
      }
    } leave{*this};
    return dispatch(state_, table_, command, args);
  }
  std::promise<CommandResult> answered;
  auto answer = answered.get_future();
  enqueue(lane, std::move(command), std::move(args),
          [&answered](CommandResult result) { answered.set_value(std::move(result)); });
  return answer.get();
}

void Bridge::enqueue(Lane& lane, std::string command, json::Value args, ReplyFn reply) {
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

void Bridge::started() {
  std::lock_guard lock(mutex_);
  ++in_flight_;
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
