#include "zelm/testing/fake_engine.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace zelm::testing {
namespace {

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::string chunk(std::string_view bytes) {
  char size[32];
  (void)std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return std::string(size) + std::string(bytes) + "\r\n";
}

// The reason phrase is deliberately not the standard one: the client must
// not depend on what the server writes there.
std::string status_line(int status) { return "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n"; }

}  // namespace

FakeEngine::FakeEngine() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || ::pipe2(stop_pipe_, O_CLOEXEC) != 0)
    throw std::runtime_error("fake engine: no socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("fake engine: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeEngine::~FakeEngine() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  const char byte = 0;
  (void)!::write(stop_pipe_[1], &byte, 1);
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : connections_) t.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::string FakeEngine::address() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeEngine::on(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  replies_[path] = std::move(replies);
}

std::vector<Request> FakeEngine::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeEngine::count(std::string_view path) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(requests_.begin(), requests_.end(), [&](const Request& r) { return r.target == path; }));
}

bool FakeEngine::wait_requests(std::string_view path, std::size_t n,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                  [&](const Request& r) { return r.target == path; })) >= n;
  });
}

void FakeEngine::release() {
  {
    std::lock_guard lock(mutex_);
    ++releases_;
  }
  changed_.notify_all();
}

bool FakeEngine::wait_client_gone(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return clients_gone_ >= n; });
}

bool FakeEngine::wait_holding(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return holds_reached_ >= n; });
}

bool FakeEngine::wait_readable(int fd, int timeout_ms) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (fds[1].revents) return false;
    return true;
  }
}

void FakeEngine::accept_loop() {
  for (;;) {
    if (!wait_readable(listen_fd_)) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    if (stop_) {
      ::close(fd);
      return;
    }
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

Reply FakeEngine::next_reply(const std::string& path) {
  std::lock_guard lock(mutex_);
  const auto it = replies_.find(path);
  if (it == replies_.end() || it->second.empty()) return Reply::status_only(404);
  Reply reply = it->second.front();
  if (it->second.size() > 1) it->second.erase(it->second.begin());
  return reply;
}

void FakeEngine::wait_gone(int fd) {
  // Drains whatever the client sends until it closes its end.
  char buf[4096];
  for (;;) {
    if (!wait_readable(fd)) return;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  {
    std::lock_guard lock(mutex_);
    ++clients_gone_;
  }
  changed_.notify_all();
}

bool FakeEngine::answer(int fd, const Reply& reply) {
  if (reply.hang_up) return false;
  if (reply.no_answer) {
    wait_gone(fd);
    return false;
  }
  if (!reply.streamed) {
    return send_all(fd, status_line(reply.status) + "Content-Type: application/json\r\nContent-Length: " +
                            std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body);
  }
  if (!send_all(fd, status_line(reply.status) +
                        "Content-Type: application/x-ndjson\r\nTransfer-Encoding: chunked\r\n\r\n")) {
    return false;
  }
  for (const Step& step : reply.steps) {
    switch (step.kind) {
      case Step::Kind::send:
        if (!send_all(fd, chunk(step.bytes))) return false;
        break;
      case Step::Kind::hold: {
        std::unique_lock lock(mutex_);
        const std::size_t mine = ++holds_reached_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return stop_ || releases_ >= mine; });
        if (stop_) return false;
        break;
      }
      case Step::Kind::pause: {
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, step.delay, [&] { return stop_; })) return false;
        break;
      }
      case Step::Kind::stall:
        wait_gone(fd);
        return false;
    }
  }
  return send_all(fd, "0\r\n\r\n");
}

void FakeEngine::serve(int fd) {
  std::string buffer;
  char chunk_buf[4096];
  // Appends what the client sent next; false once it is gone or silent.
  const auto receive_more = [&] {
    for (;;) {
      if (!wait_readable(fd)) return false;
      const ssize_t n = ::recv(fd, chunk_buf, sizeof chunk_buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer.append(chunk_buf, static_cast<std::size_t>(n));
      return true;
    }
  };
  for (;;) {
    std::size_t header_end;
    while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!receive_more()) {
        ::close(fd);
        return;
      }
    }
    Request request;
    const std::string head = buffer.substr(0, header_end);
    buffer.erase(0, header_end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const std::size_t s1 = first.find(' '), s2 = first.rfind(' ');
    request.method = first.substr(0, s1);
    request.target = first.substr(s1 + 1, s2 - s1 - 1);
    request.version = first.substr(s2 + 1);
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line =
          head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      request.headers[lower(line.substr(0, colon))] = trim(std::string_view(line).substr(colon + 1));
    }
    std::size_t length = 0;
    if (const auto it = request.headers.find("content-length"); it != request.headers.end()) {
      length = std::stoul(it->second);
    }
    while (buffer.size() < length) {
      if (!receive_more()) {
        ::close(fd);
        return;
      }
    }
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);
    const std::string path = request.target;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
    }
    changed_.notify_all();
    if (!answer(fd, next_reply(path))) {
      ::close(fd);
      return;
    }
  }
}

}  // namespace zelm::testing
