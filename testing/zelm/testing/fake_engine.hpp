#pragma once

// A stand-in for the engine's server, for tests: the scripted loopback server
// answering each path with scripted replies (status, body, a streamed body of
// chunks with holds, pauses, stalls and actions, or no answer at all), on
// connections the client may keep open for further requests. The program
// fake-engine (fake_engine_main.cpp) serves one as the engine's executable.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zelm/testing/loopback_server.hpp"

namespace zelm::testing {

// One piece of a streamed reply body.
struct Step {
  enum class Kind { send, hold, pause, stall, call };
  Kind kind = Kind::send;
  std::string bytes;                   // for send: sent as one chunk
  std::chrono::milliseconds delay{0};  // for pause
  std::function<void()> action;        // for call

  static Step send(std::string bytes) { return {Kind::send, std::move(bytes), {}, {}}; }
  // Waits until the test calls `release()` (each call lets one hold pass).
  static Step hold() { return {Kind::hold, {}, {}, {}}; }
  static Step pause(std::chrono::milliseconds delay) { return {Kind::pause, {}, delay, {}}; }
  // Sends nothing more and keeps the connection open until the client
  // closes it or the engine stops.
  static Step stall() { return {Kind::stall, {}, {}, {}}; }
  // Runs `action` at this point of the body (e.g. to change what the engine answers next).
  static Step call(std::function<void()> action) { return {Kind::call, {}, {}, std::move(action)}; }
};

struct Reply {
  int status = 200;
  // Sent whole with a Content-Length, unless `streamed` is set.
  std::string body;
  // Sent with chunked transfer coding, one chunk per send step.
  bool streamed = false;
  std::vector<Step> steps;
  // Reads the request, then closes the connection without a word.
  bool hang_up = false;
  // Reads the request, then never answers (until the client goes away).
  bool no_answer = false;

  static Reply status_only(int status) { return {status, {}, false, {}, false, false}; }
  static Reply json(std::string body, int status = 200) {
    return {status, std::move(body), false, {}, false, false};
  }
  static Reply stream(std::vector<Step> steps, int status = 200) {
    return {status, {}, true, std::move(steps), false, false};
  }
  static Reply hang() { return {200, {}, false, {}, true, false}; }
  static Reply silent() { return {200, {}, false, {}, false, true}; }
};

class FakeEngine {
 public:
  // On `port`, or on a port the system picks when it is 0.
  explicit FakeEngine(std::uint16_t port = 0);
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  // "http://127.0.0.1:<port>"
  [[nodiscard]] std::string address() const;
  // False when the port could not be had.
  [[nodiscard]] bool listening() const { return server_.listening(); }

  // The replies for a path, used in order by successive requests; the last
  // one answers every request after it. A path without replies gets 404.
  void on(const std::string& path, std::vector<Reply> replies);

  [[nodiscard]] std::vector<Request> requests() const;
  [[nodiscard]] std::size_t count(std::string_view path) const;
  // Waits until `n` requests for `path` have arrived.
  [[nodiscard]] bool wait_requests(std::string_view path, std::size_t n,
                                   std::chrono::milliseconds timeout) const;

  // Lets one hold step pass.
  void release();
  // Waits until `n` stalled or unanswered replies have seen their client go
  // away.
  [[nodiscard]] bool wait_client_gone(std::size_t n, std::chrono::milliseconds timeout) const;
  // Waits until `n` hold steps have been reached.
  [[nodiscard]] bool wait_holding(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  bool answer(Connection& connection, const Request& request);
  Reply next_reply(const std::string& path);
  // Counts a stalled or unanswered reply whose client went away.
  void wait_gone(Connection& connection);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stop_ = false;
  std::map<std::string, std::vector<Reply>, std::less<>> replies_;
  std::size_t releases_ = 0;
  std::size_t holds_reached_ = 0;
  std::size_t clients_gone_ = 0;

  // Last: stopped and joined before the state its connections use.
  LoopbackServer server_;
};

}  // namespace zelm::testing
