/*
 * Exercises http::exchange against a LoopbackServer. The server answers each connection with
 * scripted bytes and then closes, resets or stays silent, and it can send them slowly. Requests
 * are built in the three shapes the worker API uses: a status GET, a chat POST that tolerates a
 * reset after its reply, and a POST with an empty body. The tests check the exact bytes received,
 * chunked decoding, the reply size cap and reset handling. They also cover the per-read time-out,
 * the whole-exchange deadline, refused and unanswered connects, and a zero time-out.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "http/http.hpp"
#include "zelm/testing/loopback_server.hpp"

namespace zelm::http {
namespace {

using namespace std::chrono_literals;
using testing::End;
using testing::LoopbackServer;
using testing::Script;

class Exchange : public ::testing::Test {
 protected:
  // By default a write to a connection the peer has reset raises SIGPIPE, which would end the test
  // process; ignoring it turns such writes into ordinary errors.
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
};

// Requests of the three shapes the worker API uses.
Request get_request(std::uint16_t port, Timeout timeout) {
  return {.method = "GET",
          .path = "/status",
          .port = port,
          .token = "tok",
          .timeout = timeout,
          .connect_timeout = timeout,
          .chunked = true};
}
// reset_ends_reply lets exchange keep a non-empty reply when the peer resets the connection
// instead of closing it.
Request post_request(std::uint16_t port, std::string_view body, Timeout timeout) {
  return {.method = "POST",
          .path = "/chat",
          .port = port,
          .token = "tok",
          .content_type = "application/json",
          .body = body,
          .timeout = timeout,
          .connect_timeout = timeout,
          .chunked = true,
          .numeric_status = true,
          .reset_ends_reply = true};
}
// An empty body is skipped by exchange, so only the head is sent.
Request empty_post_request(std::uint16_t port, Timeout timeout) {
  return {.method = "POST",
          .path = "/revoke",
          .port = port,
          .token = "tok",
          .body = std::string_view(),
          .timeout = timeout,
          .connect_timeout = timeout};
}

// A reply of exactly `total` bytes: a short head and a padded body.
std::string reply_of_size(std::size_t total) {
  // This head is 19 bytes, so `total` must be at least 19; 65536 gives a body of 65517 bytes.
  std::string reply = "HTTP/1.1 200 OK\r\n\r\n";
  reply.append(total - reply.size(), 'x');
  return reply;
}

TEST_F(Exchange, StatusSendsExactBytesAndReadsTheBody) {
  LoopbackServer server(
      Script{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"state\":\"IDLE\"}"});
  const auto request = get_request(server.port(), 1s);
  const auto reply = exchange(request);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, (Reply{"200", "{\"state\":\"IDLE\"}"}));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].text, request_head(request));
}

TEST_F(Exchange, ChatSendsHeadThenBody) {
  LoopbackServer server(Script{"HTTP/1.1 200 OK\r\n\r\n{}"});
  const std::string body = "{\"messages\":[{\"role\":\"user\",\"content\":\"h\u00E9\"}]}";
  const auto request = post_request(server.port(), body, 5s);
  const auto reply = exchange(request);
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].text, request_head(request) + body);
}

TEST_F(Exchange, ChunkedReplyIsDecoded) {
  LoopbackServer server(
      Script{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"});
  const auto reply = exchange(get_request(server.port(), 1s));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "hello");
}

// exchange fails once the accumulated reply exceeds the cap, so exactly 65536 bytes pass and 65537
// fail, for every shape. A 200000-byte reply fails partway through reading, without reading it
// all.
TEST_F(Exchange, SizeCapIs64KiB) {
  enum class Shape { get, post, empty_post };
  struct Row {
    Shape shape;
    std::size_t size;
    bool accepted;
  };
  const std::vector<Row> rows = {
      {Shape::get, 65536, true},         {Shape::get, 65537, false}, {Shape::empty_post, 65536, true},
      {Shape::empty_post, 65537, false}, {Shape::post, 65536, true}, {Shape::post, 65537, false},
      {Shape::get, 200000, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(static_cast<int>(r.shape)) + " " + std::to_string(r.size));
    LoopbackServer server(Script{reply_of_size(r.size)});
    const auto reply = exchange(r.shape == Shape::get    ? get_request(server.port(), 5s)
                                : r.shape == Shape::post ? post_request(server.port(), "{}", 5s)
                                                         : empty_post_request(server.port(), 5s));
    if (r.accepted) {
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->body.size(), r.size - std::string("HTTP/1.1 200 OK\r\n\r\n").size());
    } else {
      ASSERT_FALSE(reply.has_value());
      // The size failure carries no detail text.
      EXPECT_EQ(reply.error(), (Failure{FailureKind::too_large, ""}));
    }
  }
}

// The same script is used in both blocks. Only the chat request sets reset_ends_reply, so the
// status request reports the reset as a read failure even though a whole reply arrived.
TEST_F(Exchange, ResetAfterAWholeReplyEndsOnlyAChatNormally) {
  const Script script{"HTTP/1.1 200 OK\r\n\r\n{\"output\":\"hi\"}", End::reset};
  {
    LoopbackServer server(script);
    const auto reply = exchange(post_request(server.port(), "{}", 5s));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, (Reply{"200", "{\"output\":\"hi\"}"}));
  }
  {
    LoopbackServer server(script);
    const auto reply = exchange(get_request(server.port(), 1s));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), (Failure{FailureKind::read, "Connection reset by peer"}));
  }
}

// The tolerance needs some reply bytes first; a reset with nothing read fails the chat as well.
TEST_F(Exchange, ResetBeforeAnyByteFailsAChat) {
  LoopbackServer server(Script{"", End::reset});
  const auto reply = exchange(post_request(server.port(), "{}", 5s));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), (Failure{FailureKind::read, "Connection reset by peer"}));
}

// With a 1 s time-out the deadline is 3 s, so the receive time-out is never shortened and the read
// fails after about 1 s. The 900 ms bound leaves slack for timer rounding.
TEST_F(Exchange, SilentServerTimesOutAStatusRead) {
  LoopbackServer server(Script{"", End::silent});
  const auto start = std::chrono::steady_clock::now();
  const auto reply = exchange(get_request(server.port(), 1s));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), (Failure{FailureKind::read, "Connection timed out"}));
  // The read time-out is honoured rather than cut short.
  EXPECT_GE(waited, 900ms);
}

TEST_F(Exchange, ATricklingReplyEndsAtTheExchangeDeadline) {
  // Each byte arrives well within the 200 ms time-out of a read, but the whole reply would take about 4 s;
  // the exchange ends at its deadline (connect + write + read time-outs: 600 ms) with a timed-out read.
  const std::string reply = "HTTP/1.1 200 OK\r\n\r\n" + std::string(200, 'x');
  struct Row {
    const char* name;
    std::function<Request(std::uint16_t port)> request;
  };
  const Row rows[] = {
      {"status", [](std::uint16_t port) { return get_request(port, 200ms); }},
      {"chat", [](std::uint16_t port) { return post_request(port, "{}", 200ms); }},
      {"revoke", [](std::uint16_t port) { return empty_post_request(port, 200ms); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The per-byte delay is far below the 200 ms read time-out, so only the deadline can end the
    // exchange.
    LoopbackServer server(Script{reply, End::close, 20ms});
    EXPECT_EQ(exchange(row.request(server.port())),
              std::unexpected(Failure{FailureKind::read, "Connection timed out"}));
  }
}

TEST_F(Exchange, ARefusedConnectIsAConnectFailure) {
  // A port with no listener, so every request shape fails at the connect with a refusal.
  const std::uint16_t port = testing::closed_port();
  for (const auto& request :
       {get_request(port, 1s), post_request(port, "{}", 1s), empty_post_request(port, 1s)}) {
    SCOPED_TRACE(std::string(request.path));
    const auto reply = exchange(request);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), (Failure{FailureKind::connect, "Connection refused"}));
  }
}

TEST_F(Exchange, ConnectTimesOutWhenNobodyAccepts) {
  // A listener that never accepts, with its queue already full: the kernel
  // drops further connection attempts, so a connect can only time out.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // bind used port 0 from the zeroed address; getsockname reads back the port the kernel chose.
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so each filler's connect returns at once instead of waiting on the full queue.
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    (void)::connect(fillers.back(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The listener's port, converted from network byte order.
  const auto reply = exchange(get_request(ntohs(a.sin_port), 1s));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), (Failure{FailureKind::connect, "Connection timed out"}));
  // The fillers and listener are closed only after the assertions pass; a failed assertion returns
  // before this line.
  for (const int fd : fillers) ::close(fd);
  ::close(listener);
}

// A zero time-out fails at the connect with "Invalid argument", so exchange does not wait on the
// silent server at all.
TEST_F(Exchange, ZeroTimeoutIsRefusedNotInfinite) {
  LoopbackServer server(Script{"", End::silent});
  const auto reply = exchange(get_request(server.port(), 0s));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), (Failure{FailureKind::connect, "Invalid argument"}));
}

}  // namespace
}  // namespace zelm::http
