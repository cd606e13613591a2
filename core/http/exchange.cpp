#include <algorithm>
#include <chrono>
#include <system_error>

#include "error/try.hpp"
#include "http/http.hpp"
#include "platform/socket.hpp"

namespace zelm::http {

namespace sys = platform::sys;
using Clock = std::chrono::steady_clock;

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
  // The time-outs bound each connect, write and read; the exchange as a whole ends by a deadline too, so
  // a worker that trickles its reply cannot hold the caller for long: the sum of one connect, one write
  // and one read time-out.
  const auto deadline = Clock::now() + request.connect_timeout + request.timeout + request.timeout;
  // Shortens a socket time-out that would outlast the deadline; false once the deadline has passed.
  const auto within_deadline = [&](sys::Direction direction) -> std::expected<bool, std::error_code> {
    const auto left = std::chrono::duration_cast<Timeout>(deadline - Clock::now());
    if (left >= request.timeout) return true;
    if (left <= Timeout::zero()) return false;
    ZELM_TRY(sys::set_timeout(fd, direction, left));
    return true;
  };
  const std::string timed_out = std::make_error_code(std::errc::timed_out).message();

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

  const std::string head = request_head(request);
  for (const std::string_view bytes : {std::string_view(head), request.body.value_or(std::string_view())}) {
    if (bytes.empty()) continue;
    auto within = within_deadline(sys::Direction::send);
    if (!within) return fail(FailureKind::write_timeout, within.error().message());
    if (!*within) return fail(FailureKind::send, timed_out);
    if (auto sent = sys::send_all(fd, bytes); !sent) return fail(FailureKind::send, sent.error().message());
  }

  std::string reply;
  char buf[read_size];
  while (true) {
    auto within = within_deadline(sys::Direction::receive);
    if (!within) return fail(FailureKind::read_timeout, within.error().message());
    if (!*within) return fail(FailureKind::read, timed_out);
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
