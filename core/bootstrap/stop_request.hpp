#pragma once

// A request to stop a setup run (the owner's cancel, or the application's exit) that reaches the run at
// once wherever it waits: in a timed wait of its own, or inside a transfer, whose wait the request wakes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace zelm::bootstrap {

class StopRequest {
 public:
  using Clock = std::chrono::steady_clock;

  StopRequest() = default;
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;

  // Sets the request and wakes every waiter and every registered transfer.
  void request();
  // Clears the request, for the next run.
  void clear();
  [[nodiscard]] bool requested() const { return requested_.load(); }

  // Wakes the waiters so that they look at their condition again; the request itself is unchanged.
  void notify();
  // Waits until a stop is requested, `ready()` holds (looked at when woken), or the deadline passes.
  // `ready` runs under this object's lock: it may take other locks, but none held by one who calls
  // `notify` or `request`.
  void wait_until(Clock::time_point deadline, const std::function<bool()>& ready) const;

  // While the returned registration lives, `request` also calls `wake` (on the requesting thread, and
  // never after the registration has ended). One who registers looks at `requested` afterwards, so a
  // request made just before is not missed.
  class Registration {
   public:
    Registration() = default;
    Registration(StopRequest* owner, std::uint64_t id) : owner_(owner), id_(id) {}
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    void end();
    StopRequest* owner_ = nullptr;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration on_request(std::function<void()> wake);

 private:
  std::atomic<bool> requested_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::uint64_t, std::function<void()>> wakers_;
  std::uint64_t next_id_ = 0;
};

}  // namespace zelm::bootstrap
