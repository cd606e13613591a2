#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include "http/http.hpp"
#include "http/texts.hpp"

namespace zelm::http {
namespace {

using Clock = std::chrono::steady_clock;

std::string os_text(int err) { return std::system_category().message(err); }

// A time-out of SO_RCVTIMEO/SO_SNDTIMEO shows up as EAGAIN; report it as the
// time-out it is.
int timeout_aware(int err) { return err == EAGAIN || err == EWOULDBLOCK ? ETIMEDOUT : err; }

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
};

// 0 on success, else the errno of the failure. A zero time-out is refused:
// the socket layer would read it as "wait forever".
int set_timeout(int fd, int option, Timeout timeout) {
  if (timeout <= Timeout::zero()) return EINVAL;
  const auto us = std::chrono::ceil<std::chrono::microseconds>(timeout).count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0 ? 0 : errno;
}

// Connects with a deadline. A blocking connect honours the send time-out
// (and reports its expiry as EINPROGRESS), which spares the usual
// non-blocking dance on the fast path; an interrupted connect goes on in
// the background and is awaited with poll for the time left.
int connect_with_timeout(int fd, const sockaddr* addr, socklen_t len, Timeout timeout) {
  const auto deadline = Clock::now() + timeout;
  if (const int err = set_timeout(fd, SO_SNDTIMEO, timeout)) return err;
  if (::connect(fd, addr, len) == 0) return 0;
  if (errno == EINPROGRESS) return ETIMEDOUT;
  if (errno != EINTR) return errno;
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    if (r == 0) return ETIMEDOUT;
    break;
  }
  int err = 0;
  socklen_t err_len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return errno;
  return err;
}

// 0 once every byte is written, else the errno of the failure.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return timeout_aware(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

std::expected<Reply, std::string> exchange(Operation op, std::uint16_t port, std::string_view token,
                                           Timeout timeout, std::string_view body) {
  const Texts& t = texts(op);
  const bool chat = op == Operation::chat;
  const std::string port_text = std::to_string(port);
  auto fail = [](std::string text) -> std::expected<Reply, std::string> {
    return std::unexpected(std::move(text));
  };

  // A numeric host and service: no name lookup happens.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo("127.0.0.1", port_text.c_str(), &hints, &found); rc != 0) {
    const std::string err = rc == EAI_SYSTEM ? os_text(errno) : ::gai_strerror(rc);
    return fail(chat ? "cannot resolve the worker endpoint: " + err
                     : "cannot resolve 127.0.0.1:" + port_text + ": " + err);
  }
  if (found == nullptr) {
    return fail(chat ? std::string("the worker endpoint did not resolve")
                     : "127.0.0.1:" + port_text + " did not resolve");
  }
  const addrinfo first = *found;
  sockaddr_storage address{};
  std::memcpy(&address, first.ai_addr, first.ai_addrlen);
  const socklen_t address_len = first.ai_addrlen;
  ::freeaddrinfo(found);

  Socket sock(::socket(first.ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto connect_failed = [&](int err) {
    return fail(chat ? std::string(t.connect_failed) : std::string(t.connect_failed) + os_text(err));
  };
  if (sock.fd() < 0) return connect_failed(errno);
  const Timeout connect_timeout = chat ? std::min<Timeout>(timeout, chat_connect_cap) : timeout;
  if (const int err = connect_with_timeout(sock.fd(), reinterpret_cast<const sockaddr*>(&address),
                                           address_len, connect_timeout)) {
    return connect_failed(err);
  }
  // Head and body go out as written; no waiting to coalesce them.
  const int one = 1;
  (void)::setsockopt(sock.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  if (const int err = set_timeout(sock.fd(), SO_RCVTIMEO, timeout)) {
    return fail(std::string(t.name) + " read timeout not set: " + os_text(err));
  }
  // The connect already set the send time-out; only the chat's capped one
  // needs replacing.
  if (connect_timeout != timeout) {
    if (const int err = set_timeout(sock.fd(), SO_SNDTIMEO, timeout)) {
      return fail(std::string(t.name) + " write timeout not set: " + os_text(err));
    }
  }

  const std::string head = request_head(op, port, token, body.size());
  if (const int err = write_all(sock.fd(), head)) return fail(std::string(t.request_failed) + os_text(err));
  if (chat) {
    if (const int err = write_all(sock.fd(), body)) return fail(std::string(t.request_failed) + os_text(err));
  }

  std::string reply;
  char buf[read_size];
  while (true) {
    const ssize_t n = ::recv(sock.fd(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A worker that resets the connection right after a whole chat reply
      // has still answered.
      if (chat && !reply.empty() && (errno == ECONNRESET || errno == ECONNABORTED)) break;
      return fail(std::string(t.read_failed) + os_text(timeout_aware(errno)));
    }
    if (n == 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
    if (reply.size() > max_reply_size) return fail(std::string(t.too_large));
  }
  return parse_reply(op, reply);
}

}  // namespace zelm::http
