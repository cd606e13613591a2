#include <algorithm>
#include <chrono>
#include <system_error>

#include "http/http.hpp"
#include "http/texts.hpp"
#include "platform/socket.hpp"

namespace zelm::http {

namespace sys = platform::sys;
using Clock = std::chrono::steady_clock;

std::expected<Reply, std::string> exchange(Operation op, std::uint16_t port, std::string_view token,
                                           Timeout timeout, std::string_view body) {
  const Texts& t = texts(op);
  const bool chat = op == Operation::chat;
  const std::string port_text = std::to_string(port);
  auto fail = [](std::string text) -> std::expected<Reply, std::string> {
    return std::unexpected(std::move(text));
  };

  // A numeric host and service: no name lookup happens.
  auto resolved = sys::resolve_numeric("127.0.0.1", port_text);
  if (!resolved) {
    const std::string& err = resolved.error();
    return fail(chat ? "cannot resolve the worker endpoint: " + err
                     : "cannot resolve 127.0.0.1:" + port_text + ": " + err);
  }
  if (!*resolved) {
    return fail(chat ? std::string("the worker endpoint did not resolve")
                     : "127.0.0.1:" + port_text + " did not resolve");
  }
  const sys::SocketAddress& address = **resolved;

  auto connect_failed = [&](const std::error_code& err) {
    return fail(chat ? std::string(t.connect_failed) : std::string(t.connect_failed) + err.message());
  };
  auto sock = sys::stream_socket(address.family);
  if (!sock) return connect_failed(sock.error());
  const int fd = sock->get();
  const Timeout connect_timeout = chat ? std::min<Timeout>(timeout, chat_connect_cap) : timeout;
  // The time-outs bound each connect, read and write; the exchange as a whole ends by a deadline too,
  // so a worker that trickles its reply cannot hold the caller for long: the sum of one connect, one
  // write and one read time-out.
  const auto deadline = Clock::now() + connect_timeout + timeout + timeout;
  if (auto connected = sys::connect(fd, address, connect_timeout); !connected) {
    return connect_failed(connected.error());
  }
  // Head and body go out as written; no waiting to coalesce them.
  sys::set_no_delay(fd);

  if (auto set = sys::set_timeout(fd, sys::Direction::receive, timeout); !set) {
    return fail(std::string(t.name) + " read timeout not set: " + set.error().message());
  }
  // The connect already set the send time-out; only the chat's capped one
  // needs replacing.
  if (connect_timeout != timeout) {
    if (auto set = sys::set_timeout(fd, sys::Direction::send, timeout); !set) {
      return fail(std::string(t.name) + " write timeout not set: " + set.error().message());
    }
  }

  // The time left before the deadline, to shorten a socket time-out that would outlast it.
  const auto left = [&] { return std::chrono::duration_cast<Timeout>(deadline - Clock::now()); };
  const std::error_code timed_out = std::make_error_code(std::errc::timed_out);

  const std::string head = request_head(op, port, token, body.size());
  for (const std::string_view bytes : {std::string_view(head), chat ? body : std::string_view()}) {
    if (bytes.empty()) continue;
    if (const Timeout now_left = left(); now_left < timeout) {
      if (now_left <= Timeout::zero()) return fail(std::string(t.request_failed) + timed_out.message());
      if (auto set = sys::set_timeout(fd, sys::Direction::send, now_left); !set) {
        return fail(std::string(t.name) + " write timeout not set: " + set.error().message());
      }
    }
    if (auto sent = sys::send_all(fd, bytes); !sent)
      return fail(std::string(t.request_failed) + sent.error().message());
  }

  std::string reply;
  char buf[read_size];
  while (true) {
    if (const Timeout now_left = left(); now_left < timeout) {
      if (now_left <= Timeout::zero()) return fail(std::string(t.read_failed) + timed_out.message());
      if (auto set = sys::set_timeout(fd, sys::Direction::receive, now_left); !set) {
        return fail(std::string(t.name) + " read timeout not set: " + set.error().message());
      }
    }
    auto n = sys::receive_some(fd, buf);
    if (!n) {
      // A worker that resets the connection right after a whole chat reply
      // has still answered.
      if (chat && !reply.empty() &&
          (n.error() == std::errc::connection_reset || n.error() == std::errc::connection_aborted)) {
        break;
      }
      return fail(std::string(t.read_failed) + n.error().message());
    }
    if (*n == 0) break;
    reply.append(buf, *n);
    if (reply.size() > max_reply_size) return fail(std::string(t.too_large));
  }
  return parse_reply(op, reply);
}

}  // namespace zelm::http
