#include <algorithm>
#include <system_error>

#include "http/http.hpp"
#include "platform/socket.hpp"

namespace zelm::http {

namespace sys = platform::sys;

std::expected<Reply, Failure> exchange(const Request& request) {
  auto fail = [](FailureKind kind, std::string detail = {}) -> std::expected<Reply, Failure> {
    return std::unexpected(Failure{kind, std::move(detail)});
  };

  // A numeric host and service: no name lookup happens.
  auto resolved = sys::resolve_numeric("127.0.0.1", std::to_string(request.port));
  if (!resolved) return fail(FailureKind::resolve, resolved.error());
  if (!*resolved) return fail(FailureKind::unresolved);
  const sys::SocketAddress& address = **resolved;

  auto sock = sys::stream_socket(address.family);
  if (!sock) return fail(FailureKind::connect, sock.error().message());
  const int fd = sock->get();
  if (auto connected = sys::connect(fd, address, request.connect_timeout); !connected) {
    return fail(FailureKind::connect, connected.error().message());
  }
  // Head and body go out as written; no waiting to coalesce them.
  sys::set_no_delay(fd);

  if (auto set = sys::set_timeout(fd, sys::Direction::receive, request.timeout); !set) {
    return fail(FailureKind::read_timeout, set.error().message());
  }
  // The connect already set the send time-out; only a different one needs setting.
  if (request.connect_timeout != request.timeout) {
    if (auto set = sys::set_timeout(fd, sys::Direction::send, request.timeout); !set) {
      return fail(FailureKind::write_timeout, set.error().message());
    }
  }

  if (auto sent = sys::send_all(fd, request_head(request)); !sent) {
    return fail(FailureKind::send, sent.error().message());
  }
  if (request.body) {
    if (auto sent = sys::send_all(fd, *request.body); !sent)
      return fail(FailureKind::send, sent.error().message());
  }

  std::string reply;
  char buf[read_size];
  while (true) {
    auto n = sys::receive_some(fd, buf);
    if (!n) {
      // A worker that resets the connection right after a whole reply may still have answered.
      if (request.reset_ends_reply && !reply.empty() &&
          (n.error() == std::errc::connection_reset || n.error() == std::errc::connection_aborted)) {
        break;
      }
      return fail(FailureKind::read, n.error().message());
    }
    if (*n == 0) break;
    reply.append(buf, *n);
    if (reply.size() > max_reply_size) return fail(FailureKind::too_large);
  }
  return parse_reply(request, reply);
}

}  // namespace zelm::http
