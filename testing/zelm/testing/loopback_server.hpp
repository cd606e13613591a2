#pragma once

// A scripted HTTP server on 127.0.0.1 for tests: it accepts connections, reads
// each request (head plus Content-Length body), records it and answers it as
// the test scripted. The simple form writes reply bytes and then closes,
// resets or stays silent; the stand-in engine answers through a connection of
// its own on the same server.

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "zelm/testing/loopback.hpp"

namespace zelm::testing {

// One request as the server read it.
struct Request {
  std::string text;  // every byte received for it, head and body
  std::string method;
  std::string target;
  std::string version;                         // "HTTP/1.1"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

enum class End {
  close,   // orderly close after the reply
  reset,   // reset (RST) after the reply; with an empty reply, before any byte
  silent,  // never answer; wait until the client gives up
};

struct Script {
  std::string reply;
  End end = End::close;
  // Above zero: the reply goes out one byte at a time with this gap between bytes, as a worker that
  // trickles its answer would send it.
  std::chrono::milliseconds byte_gap{0};
};

// One accepted connection, as an answer sees it. Every wait ends early when
// the server stops.
class Connection {
 public:
  Connection(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}

  // Sends all of `data`; false when the client is gone or the server stops.
  bool send(std::string_view data) const {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Waits out `gap`; false when the server stops first.
  bool pause(std::chrono::milliseconds gap) const {
    pollfd p{stop_fd_, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(gap.count())) < 0) {
    }
    return (p.revents & POLLIN) == 0;
  }

  // Reads and drops whatever the client sends until it closes its end; true
  // when it did, false when the server stopped first.
  bool wait_client_gone() const {
    char sink[4096];
    for (;;) {
      if (!readable()) return false;
      const ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return true;
    }
  }

  // Resets the connection once what was sent has reached the client, so the
  // reset discards nothing that is still queued.
  void reset() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int queued = 0;
    while (::ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued > 0 &&
           std::chrono::steady_clock::now() < deadline) {
      if (!pause(std::chrono::milliseconds(1))) break;
    }
    const linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }

  // Reads the next request, keeping bytes that follow it for the one after;
  // false when the client went away or the server stops first.
  bool read_request(Request& request) {
    std::size_t head_end;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!receive()) return false;
    }
    parse_head(std::string_view(pending_).substr(0, head_end), request);
    std::size_t length = 0;
    if (const auto it = request.headers.find("content-length"); it != request.headers.end()) {
      length = static_cast<std::size_t>(std::stoull(it->second));
    }
    const std::size_t whole = head_end + 4 + length;
    while (pending_.size() < whole) {
      if (!receive()) return false;
    }
    request.text = pending_.substr(0, whole);
    request.body = pending_.substr(head_end + 4, length);
    pending_.erase(0, whole);
    return true;
  }

 private:
  bool readable() const {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    while (::poll(p, 2, -1) < 0) {
    }
    return (p[1].revents & POLLIN) == 0;
  }

  bool receive() {
    char buf[4096];
    for (;;) {
      if (!readable()) return false;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      pending_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
  }

  static std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
  }

  static void parse_head(std::string_view head, Request& request) {
    std::size_t line_end = head.find("\r\n");
    const std::string_view first = head.substr(0, line_end);
    const std::size_t s1 = first.find(' '), s2 = first.rfind(' ');
    request.method = std::string(first.substr(0, s1));
    request.target = std::string(first.substr(s1 + 1, s2 - s1 - 1));
    request.version = std::string(first.substr(s2 + 1));
    while (line_end != std::string_view::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string_view line =
          head.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(line.substr(0, colon));
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      request.headers[name] = trim(line.substr(colon + 1));
    }
  }

  int fd_;
  int stop_fd_;
  std::string pending_;
};

class LoopbackServer {
 public:
  // Answers one request on its connection; true keeps the connection open for
  // the client's next request.
  using Answer = std::function<bool(Connection&, const Request&)>;
  // The scripted reply for a request's text.
  using Respond = std::function<Script(const std::string& request)>;

  explicit LoopbackServer(Script script)
      : LoopbackServer(Respond([script](const std::string&) { return script; })) {}

  explicit LoopbackServer(Respond respond)
      : LoopbackServer(Answer([respond = std::move(respond)](Connection& c, const Request& r) {
          play(c, respond(r.text));
          return false;
        })) {}

  // On `port`, or on a port the system picks when it is 0.
  explicit LoopbackServer(Answer answer, std::uint16_t port = 0) : answer_(std::move(answer)), port_(port) {
    listen_fd_ = listen_loopback(port_, 16);
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~LoopbackServer() {
    const char byte = 0;
    (void)!::write(stop_pipe_[1], &byte, 1);
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
  }

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // False when the port could not be had.
  [[nodiscard]] bool listening() const { return listen_fd_ >= 0; }

  // The requests read so far, in the order they were read.
  [[nodiscard]] std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // True as soon as the requests read so far satisfy `done`; false after
  // `timeout`.
  template <class Done>
  [[nodiscard]] bool wait_requests(Done done, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return recorded_.wait_for(lock, timeout, [&] { return done(std::as_const(requests_)); });
  }

  // Writes a scripted reply and ends the connection as it says.
  static void play(Connection& connection, const Script& script) {
    const bool trickle = script.byte_gap > std::chrono::milliseconds::zero();
    std::string_view rest = script.reply;
    while (!rest.empty()) {
      const std::size_t piece = trickle ? 1 : rest.size();
      if (!connection.send(rest.substr(0, piece))) return;
      rest.remove_prefix(piece);
      if (!rest.empty() && trickle && !connection.pause(script.byte_gap)) return;
    }
    if (script.end == End::reset) {
      connection.reset();
    } else if (script.end == End::silent) {
      (void)connection.wait_client_gone();
    }
  }

 private:
  void accept_loop() {
    for (;;) {
      pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      while (::poll(p, 2, -1) < 0) {
      }
      if (p[1].revents & POLLIN) return;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    Connection connection(fd, stop_pipe_[0]);
    for (;;) {
      Request request;
      if (!connection.read_request(request)) break;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      recorded_.notify_all();
      if (!answer_(connection, request)) break;
    }
    ::close(fd);
  }

  Answer answer_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::vector<Request> requests_;
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the accepting thread only, until it is joined
};

}  // namespace zelm::testing
