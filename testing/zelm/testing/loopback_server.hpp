#pragma once

// A tiny scripted HTTP server on 127.0.0.1 for tests: it reads one request
// (head plus Content-Length body), records it, writes the scripted reply
// bytes and then closes, resets or stays silent. Connections are served one
// after another on one thread.

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zelm/testing/loopback.hpp"

namespace zelm::testing {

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

class LoopbackServer {
 public:
  using Respond = std::function<Script(const std::string& request)>;

  explicit LoopbackServer(Script script) : LoopbackServer([script](const std::string&) { return script; }) {}

  explicit LoopbackServer(Respond respond) : respond_(std::move(respond)) {
    listen_fd_ = zelm::testing::listen_loopback(port_, 16);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }

  ~LoopbackServer() {
    const std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
    ::close(listen_fd_);
    ::close(stop_fd_);
  }

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }

  [[nodiscard]] std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Waits until `fd` is readable; false when the server is stopping.
  bool wait_readable(int fd) const {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    while (::poll(p, 2, -1) < 0) {
    }
    return (p[1].revents & POLLIN) == 0;
  }

  // Waits out a trickle's gap; false when the server is stopping.
  bool pause(std::chrono::milliseconds gap) const {
    pollfd p{stop_fd_, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(gap.count())) < 0) {
    }
    return (p.revents & POLLIN) == 0;
  }

  static std::size_t content_length(const std::string& head) {
    std::string lower;
    for (const char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return static_cast<std::size_t>(std::stoull(lower.substr(at + 17)));
  }

  // Reads one request; false when the client went away first.
  bool read_request(int fd, std::string& request) const {
    char buf[4096];
    std::size_t want = std::string::npos;
    while (want == std::string::npos || request.size() < want) {
      if (!wait_readable(fd)) return false;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      request.append(buf, static_cast<std::size_t>(n));
      if (want == std::string::npos) {
        if (const auto end = request.find("\r\n\r\n"); end != std::string::npos) {
          want = end + 4 + content_length(request.substr(0, end + 2));
        }
      }
    }
    return true;
  }

  void serve() {
    while (wait_readable(listen_fd_)) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string request;
      const bool complete = read_request(fd, request);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      if (complete) {
        const Script script = respond_(request);
        std::string_view rest = script.reply;
        while (!rest.empty()) {
          const std::size_t piece = script.byte_gap > std::chrono::milliseconds::zero() ? 1 : rest.size();
          const ssize_t n = ::send(fd, rest.data(), piece, MSG_NOSIGNAL);
          if (n <= 0) break;
          rest.remove_prefix(static_cast<std::size_t>(n));
          if (!rest.empty() && script.byte_gap > std::chrono::milliseconds::zero() && !pause(script.byte_gap))
            break;
        }
        if (script.end == End::reset) {
          // Let the reply reach the client before the reset discards
          // whatever is still queued.
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
          int queued = 0;
          while (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0 &&
                 std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          const linger hard{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        } else if (script.end == End::silent) {
          char sink[256];
          while (wait_readable(fd) && ::recv(fd, sink, sizeof sink, 0) > 0) {
          }
        }
      }
      ::close(fd);
    }
  }

  Respond respond_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace zelm::testing
