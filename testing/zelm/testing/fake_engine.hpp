#pragma once

// A stand-in for the engine's server, for tests: a small HTTP/1.1 server on
// an ephemeral loopback port that answers each path with scripted replies
// (status, body, a streamed body of chunks with holds, pauses and stalls, or
// no answer at all) and records every request it receives.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zelm::testing {

// One piece of a streamed reply body.
struct Step {
  enum class Kind { send, hold, pause, stall };
  Kind kind = Kind::send;
  std::string bytes;                   // for send: sent as one chunk
  std::chrono::milliseconds delay{0};  // for pause

  static Step send(std::string bytes) { return {Kind::send, std::move(bytes), {}}; }
  // Waits until the test calls `release()` (each call lets one hold pass).
  static Step hold() { return {Kind::hold, {}, {}}; }
  static Step pause(std::chrono::milliseconds delay) { return {Kind::pause, {}, delay}; }
  // Sends nothing more and keeps the connection open until the client
  // closes it or the engine stops.
  static Step stall() { return {Kind::stall, {}, {}}; }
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

struct Request {
  std::string method;
  std::string target;
  std::string version;                         // "HTTP/1.1"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class FakeEngine {
 public:
  FakeEngine();
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  // "http://127.0.0.1:<port>"
  [[nodiscard]] std::string address() const;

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
  void accept_loop();
  void serve(int fd);
  bool wait_readable(int fd, int timeout_ms = -1) const;
  Reply next_reply(const std::string& path);
  bool answer(int fd, const Reply& reply);
  void wait_gone(int fd);

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stop_ = false;
  std::map<std::string, std::vector<Reply>, std::less<>> replies_;
  std::vector<Request> requests_;
  std::size_t releases_ = 0;
  std::size_t holds_reached_ = 0;
  std::size_t clients_gone_ = 0;

  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

}  // namespace zelm::testing
