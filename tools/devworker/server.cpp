/*
 * Serves HTTP on a loopback port the kernel picks. start spawns a detached accept thread, and that
 * thread spawns one detached thread per connection. serve reads the head up to a size limit,
 * parses it, reads exactly Content-Length body bytes and passes the request to answer. answer gets
 * the reply from the Api and, when faults_apply selects the route, adds the configured silence,
 * resets, delays, reply shape or byte-by-byte sending. Rejected requests get an error reply and a
 * short drain before close.
 */
#include "server.hpp"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "process.hpp"

namespace zelm::devworker {
namespace {

constexpr int request_timeout_s = 30;

void sleep_ms(std::uint64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void set_receive_timeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Closes with RST instead of FIN.
void reset_close(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// Waits (bounded) until the peer has acknowledged everything sent, so a
// reset that follows cannot overtake the reply.
void wait_until_acknowledged(int fd) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int pending = 0;
  // SIOCOUTQ reports the bytes still unacknowledged in the send queue. Polling every 1 ms stops
  // when that reaches zero, when ioctl fails, or after 2 s.
  while (::ioctl(fd, SIOCOUTQ, &pending) == 0 && pending > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Reads until the peer closes (or the time-out passes), then closes.
void drain_and_close(int fd, int timeout_s) {
  set_receive_timeout(fd, timeout_s);
  char buffer[4096];
  while (true) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Incoming data is discarded; only a close, an error or the time-out ends the loop. Closing
    // with unread input would make the kernel send a reset, which can discard the reply.
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
}

}  // namespace

Server::Server(const Config& config, Api& api, std::uint64_t start_ns)
    : config_(config), api_(api), start_ns_(start_ns) {}

std::expected<std::uint16_t, std::string> Server::start() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free port; getsockname below reads it back.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    std::string error = std::string("bind 127.0.0.1: ") + std::strerror(errno);
    ::close(fd);
    return std::unexpected(error);
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::string error = std::string("getsockname: ") + std::strerror(errno);
    ::close(fd);
    return std::unexpected(error);
  }
  // listener_ is set before the accept thread starts, and that thread reads it without locking.
  listener_ = fd;
  std::thread([this] { accept_loop(); }).detach();
  return ntohs(addr.sin_port);
}

void Server::accept_loop() {
  while (true) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: wait 10 ms before retrying instead of spinning. Any other error ends
        // the loop for good.
        if (errno == EMFILE || errno == ENFILE) sleep_ms(10);
        continue;
      }
      return;
    }
    std::thread([this, fd] { serve(fd); }).detach();
  }
}

void Server::serve(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  set_receive_timeout(fd, request_timeout_s);

  std::string buffer;
  char chunk[4096];
  std::optional<std::size_t> head_end;
  while (!(head_end = find_head_end(buffer))) {
    // The size is checked before each read, so a head can grow up to one 4096-byte chunk past the
    // limit before 431 is sent.
    if (buffer.size() > max_head_bytes) {
      send_all(fd, format_reply(Reply{431, error_body("HEAD_TOO_LARGE", "Request head too large.")}, {}));
      drain_and_close(fd, 1);
      return;
    }
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
  }

  // head_end points past the head's end; the four bytes just before it are left out of what is
  // parsed.
  auto request = parse_request_head(std::string_view(buffer).substr(0, *head_end - 4));
  if (!request) {
    send_all(fd, format_reply(Reply{400, error_body("BAD_REQUEST", request.error())}, {}));
    drain_and_close(fd, 1);
    return;
  }
  auto length = content_length(*request);
  if (!length || *length > max_body_bytes) {
    // A length that content_length rejects gives 400; a length over the limit gives 413.
    unsigned status = length ? 413 : 400;
    send_all(fd, format_reply(Reply{status, error_body("BAD_REQUEST", "Unacceptable request body.")}, {}));
    drain_and_close(fd, 1);
    return;
  }
  // Bytes read along with the head, past its end, start the body. Reading continues until
  // Content-Length bytes are in, and anything beyond them is then dropped.
  request->body = buffer.substr(*head_end);
  while (request->body.size() < *length) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return;
    }
    request->body.append(chunk, static_cast<std::size_t>(n));
  }
  request->body.resize(*length);
  answer(fd, *request);
}

void Server::answer(int fd, const Request& request) {
  const Route route = route_of(request);
  // The fault behaviour below applies only when faults_apply accepts this route. Silence takes
  // precedence over a reset before the reply.
  const bool faulty = faults_apply(config_.fault_routes, route);

  if (faulty && config_.silent) {
    // Accept and never answer: hold the connection until the client gives up.
    drain_and_close(fd, 0);
    return;
  }
  if (faulty && config_.reset == Reset::before_reply) {
    reset_close(fd);
    return;
  }

  // The chat delay applies to every chat request, faulty or not. It comes before elapsed_ms is
  // taken, so the delay counts as simulated time.
  if (route == Route::chat) sleep_ms(config_.chat_delay_ms);
  const std::uint64_t elapsed_ms = (monotonic_ns() - start_ns_) / 1'000'000;
  Reply reply = api_.handle(request, elapsed_ms);

  ReplyShape shape;
  if (faulty) {
    shape.chunked = config_.chunked;
    shape.chunk_size = static_cast<std::size_t>(config_.chunk_size);
    shape.total_bytes = static_cast<std::size_t>(config_.reply_total_bytes);
    sleep_ms(config_.reply_delay_ms);
  }
  const std::string bytes = format_reply(reply, shape);

  bool sent = true;
  if (faulty && config_.byte_delay_ms > 0) {
    // Sends one byte per call, sleeping between bytes but not before the first: 100 bytes at 10 ms
    // take about 990 ms.
    for (std::size_t i = 0; i < bytes.size() && sent; ++i) {
      if (i > 0) sleep_ms(config_.byte_delay_ms);
      sent = send_all(fd, std::string_view(bytes).substr(i, 1));
    }
  } else {
    sent = send_all(fd, bytes);
  }

  // A reset after the reply first waits for the peer to acknowledge it. If sending failed, the
  // normal shutdown path runs instead.
  if (faulty && config_.reset == Reset::after_reply && sent) {
    wait_until_acknowledged(fd);
    reset_close(fd);
    return;
  }
  // The reply ends where the connection does.
  ::shutdown(fd, SHUT_WR);
  drain_and_close(fd, 2);
}

}  // namespace zelm::devworker
