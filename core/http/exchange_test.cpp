#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <string>
#include <vector>

#include "http/http.hpp"
#include "http/loopback_server.hpp"

namespace zelm::http {
namespace {

using namespace std::chrono_literals;
using testing::End;
using testing::LoopbackServer;
using testing::Script;

class Exchange : public ::testing::Test {
 protected:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
};

// A reply of exactly `total` bytes: a short head and a padded body.
std::string reply_of_size(std::size_t total) {
  std::string reply = "HTTP/1.1 200 OK\r\n\r\n";
  reply.append(total - reply.size(), 'x');
  return reply;
}

TEST_F(Exchange, StatusSendsExactBytesAndReadsTheBody) {
  LoopbackServer server(
      Script{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"state\":\"IDLE\"}"});
  const auto reply = exchange(Operation::status, server.port(), "secret-token", 1s);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(*reply, (Reply{"200", "{\"state\":\"IDLE\"}"}));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0], request_head(Operation::status, server.port(), "secret-token"));
}

TEST_F(Exchange, ChatSendsHeadThenBody) {
  LoopbackServer server(Script{"HTTP/1.1 200 OK\r\n\r\n{}"});
  const std::string body = "{\"messages\":[{\"role\":\"user\",\"content\":\"h\u00E9\"}]}";
  const auto reply = exchange(Operation::chat, server.port(), "tok", 5s, body);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0], request_head(Operation::chat, server.port(), "tok", body.size()) + body);
}

TEST_F(Exchange, ChunkedReplyIsDecoded) {
  LoopbackServer server(
      Script{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"});
  const auto reply = exchange(Operation::status, server.port(), "tok", 1s);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->body, "hello");
}

TEST_F(Exchange, SizeCapIs64KiB) {
  struct Row {
    Operation op;
    std::size_t size;
    std::string error;  // empty: accepted
  };
  const std::vector<Row> rows = {
      {Operation::status, 65536, ""},
      {Operation::status, 65537, "status response exceeded 64 KiB"},
      {Operation::revoke, 65536, ""},
      {Operation::revoke, 65537, "revoke response exceeded 64 KiB"},
      {Operation::chat, 65536, ""},
      {Operation::chat, 65537, "the chat reply exceeded 64 KiB"},
      {Operation::status, 200000, "status response exceeded 64 KiB"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(static_cast<int>(r.op)) + " " + std::to_string(r.size));
    LoopbackServer server(Script{reply_of_size(r.size)});
    const auto reply = exchange(r.op, server.port(), "tok", 5s, r.op == Operation::chat ? "{}" : "");
    if (r.error.empty()) {
      ASSERT_TRUE(reply.has_value()) << reply.error();
      EXPECT_EQ(reply->body.size(), r.size - std::string("HTTP/1.1 200 OK\r\n\r\n").size());
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error(), r.error);
    }
  }
}

TEST_F(Exchange, ResetAfterAWholeReplyEndsOnlyAChatNormally) {
  const Script script{"HTTP/1.1 200 OK\r\n\r\n{\"output\":\"hi\"}", End::reset};
  {
    LoopbackServer server(script);
    const auto reply = exchange(Operation::chat, server.port(), "tok", 5s, "{}");
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(*reply, (Reply{"200", "{\"output\":\"hi\"}"}));
  }
  {
    LoopbackServer server(script);
    const auto reply = exchange(Operation::status, server.port(), "tok", 1s);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), "status read failed: Connection reset by peer");
  }
}

TEST_F(Exchange, ResetBeforeAnyByteFailsAChat) {
  LoopbackServer server(Script{"", End::reset});
  const auto reply = exchange(Operation::chat, server.port(), "tok", 5s, "{}");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "the chat reply could not be read: Connection reset by peer");
}

TEST_F(Exchange, SilentServerTimesOutAStatusRead) {
  LoopbackServer server(Script{"", End::silent});
  const auto start = std::chrono::steady_clock::now();
  const auto reply = exchange(Operation::status, server.port(), "tok", 1s);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "status read failed: Connection timed out");
  // The read time-out is honoured rather than cut short.
  EXPECT_GE(waited, 900ms);
}

TEST_F(Exchange, ATricklingReplyEndsAtTheExchangeDeadline) {
  // Each byte arrives well within the per-read time-out, but the whole reply would take about 4 s; the
  // exchange ends at its deadline (connect + write + read time-outs: 600 ms here) with the read failure.
  const std::string reply = "HTTP/1.1 200 OK\r\n\r\n" + std::string(200, 'x');
  const std::string timed_out = std::make_error_code(std::errc::timed_out).message();
  struct Row {
    Operation op;
    std::string expected;
  };
  const Row rows[] = {
      {Operation::status, "status read failed: " + timed_out},
      {Operation::revoke, "revoke read failed: " + timed_out},
      {Operation::chat, "the chat reply could not be read: " + timed_out},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    LoopbackServer server(Script{reply, End::close, 20ms});
    const auto result = exchange(row.op, server.port(), "tok", 200ms, row.op == Operation::chat ? "{}" : "");
    EXPECT_EQ(result, std::unexpected(row.expected));
  }
}

TEST_F(Exchange, ConnectFailureTexts) {
  const std::uint16_t port = testing::closed_port();
  struct Row {
    Operation op;
    std::string error;
  };
  const std::vector<Row> rows = {
      {Operation::status, "status connect failed: Connection refused"},
      {Operation::revoke, "revoke connect failed: Connection refused"},
      {Operation::chat, "The worker is not reachable. Restart it and try again."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.error);
    const auto reply = exchange(r.op, port, "tok", 1s, "{}");
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), r.error);
  }
}

TEST_F(Exchange, ConnectTimesOutWhenNobodyAccepts) {
  // A listener that never accepts, with its queue already full: the kernel
  // drops further connection attempts, so a connect can only time out.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    (void)::connect(fillers.back(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  const auto reply = exchange(Operation::status, ntohs(a.sin_port), "tok", 1s);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "status connect failed: Connection timed out");
  for (const int fd : fillers) ::close(fd);
  ::close(listener);
}

TEST_F(Exchange, ZeroTimeoutIsRefusedNotInfinite) {
  LoopbackServer server(Script{"", End::silent});
  const auto reply = exchange(Operation::status, server.port(), "tok", 0s);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "status connect failed: Invalid argument");
}

TEST_F(Exchange, PostRevokeInterpretsTheStatusCode) {
  struct Row {
    std::string status_line;
    std::string error;  // empty: success
  };
  const std::vector<Row> rows = {
      {"HTTP/1.1 200 OK", ""},
      {"HTTP/1.1 503 Service Unavailable",
       "the worker has no active server session; start it, then choose Revoke again"},
      {"HTTP/1.1 401 Unauthorized",
       "the worker could not authenticate to the server; it may already be revoked"},
      {"HTTP/1.1 403 Forbidden",
       "the worker could not authenticate to the server; it may already be revoked"},
      {"HTTP/1.1 502 Bad Gateway",
       "the server did not confirm the revocation; this computer's saved credentials were kept. Check "
       "Diagnostics, then try again."},
      {"HTTP/1.1 204 No Content", "the sidecar could not revoke this worker (HTTP 204)"},
      {"HTTP/1.1 0200 OK", "the sidecar could not revoke this worker (HTTP 0200)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.status_line);
    LoopbackServer server(Script{r.status_line + "\r\nContent-Length: 7\r\n\r\n{\"x\":1}"});
    const auto result = post_revoke(server.port(), "tok", revoke_timeout);
    if (r.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), r.error);
    }
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], request_head(Operation::revoke, server.port(), "tok"));
  }
}

TEST_F(Exchange, PostRevokeRefusesBeforeConnecting) {
  EXPECT_EQ(post_revoke(0, "tok", revoke_timeout).error(), "the worker is not running yet");
  LoopbackServer server(Script{"HTTP/1.1 200 OK\r\n\r\n"});
  EXPECT_EQ(post_revoke(server.port(), "", revoke_timeout).error(), "the worker launch token is empty");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace zelm::http
