#pragma once

// The headless server's guard against clients that hold connections without
// finishing their requests: caps on the connections open in all and from one
// address, and a deadline by which each request must have arrived whole,
// however slowly its bytes trickle in. The guard only keeps the books, with
// the time passed in; the server closes the connections it names.
//
// When a cap is passed, the oldest connections that are not running a call
// make room (first from the address that is over its cap), so a fresh client
// always gets in while slow ones are dropped; a call in progress is never cut.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelm::shell::http {

struct GuardLimits {
  std::size_t connections = 256;  // open at once, in all
  std::size_t per_address = 128;  // open at once from one address
  // From a connection's opening, or its previous answer, to a whole request.
  std::chrono::milliseconds request_time{10000};
};

class ConnectionGuard {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;

  explicit ConnectionGuard(GuardLimits limits) : limits_(limits) {}

  struct Opened {
    Id id;                  // names the new connection from now on
    std::vector<Id> close;  // to close to stay within the caps (it may be the new one)
  };
  // `address` is the peer's address without its port, in any fixed form.
  [[nodiscard]] Opened opened(std::string_view address, Clock::time_point now);
  void closed(Id id);
  // Its request arrived whole: a call runs, which has no deadline.
  void request_complete(Id id);
  // Its answer was sent: the next request must arrive within the request time.
  void answered(Id id, Clock::time_point now);
  // The connections past their deadline, each named once.
  [[nodiscard]] std::vector<Id> overdue(Clock::time_point now);
  // When overdue() will next name one, if ever.
  [[nodiscard]] std::optional<Clock::time_point> next_deadline() const;

  // How many connections were named to close, by reason, since the last take.
  struct Closed {
    std::size_t over_cap = 0;
    std::size_t overdue = 0;
    bool operator==(const Closed&) const = default;
  };
  [[nodiscard]] Closed take_closed();

  [[nodiscard]] const GuardLimits& limits() const { return limits_; }

 private:
  struct Entry {
    std::string address;
    Clock::time_point deadline;
    bool busy = false;     // a call runs or its answer is being sent
    bool closing = false;  // named to close, not yet closed; counts no more
  };

  void close(std::map<Id, Entry>::iterator it);
  // The oldest connection that may be closed, among those of `address` when given.
  [[nodiscard]] std::optional<Id> oldest_idle(std::optional<std::string_view> address) const;

  GuardLimits limits_;
  Id next_id_ = 1;
  std::map<Id, Entry> entries_;  // by id, so oldest first
  std::map<std::string, std::size_t, std::less<>> per_address_;
  std::size_t open_ = 0;
  Closed closed_;
};

}  // namespace zelm::shell::http
