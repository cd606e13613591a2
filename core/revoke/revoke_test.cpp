/*
 * Drives revoke_worker, post_revoke and revoke_request against a loopback server that replays a
 * scripted reply. A temporary folder holds two credential files and an unrelated policy file. The
 * fixture's stop callback counts its calls and records whether both credential files were gone
 * when it ran, which checks the wipe-then-stop order and that refusals leave files and stop
 * untouched. Messages are compared in full, so any wording change in revoke.cpp must be matched
 * here.
 */
#include "revoke/revoke.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "zelm/testing/loopback_server.hpp"
#include "zelm/testing/temp_dir.hpp"

namespace zelm::revoke {
namespace {
namespace fs = std::filesystem;
using zelm::testing::LoopbackServer;
using zelm::testing::Script;

class Revoke : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ignores SIGPIPE so that writing to a socket the server already closed ends in an error code
    // instead of killing the test process.
    std::signal(SIGPIPE, SIG_IGN);
    std::ofstream(folder_ / "device-key.json") << "key";
    std::ofstream(folder_ / "refresh-token") << "token";
    // policy.json is not a credential; the success test checks that it survives the wipe.
    std::ofstream(folder_ / "policy.json") << "{}";
  }
  bool credentials_present() const {
    return fs::exists(folder_ / "device-key.json") && fs::exists(folder_ / "refresh-token");
  }

  zelm::testing::TempDir tmp_{"zelm-revoke"};
  fs::path folder_ = tmp_.path();
  int stops_ = 0;
  bool credentials_gone_at_stop_ = false;
  // Runs inside revoke_worker after the wipe attempt, so it records the folder as it was at that
  // moment.
  std::function<void()> stop_ = [this] {
    ++stops_;
    credentials_gone_at_stop_ =
        !fs::exists(folder_ / "device-key.json") && !fs::exists(folder_ / "refresh-token");
  };
};

TEST_F(Revoke, CodesFollowTheKind) {
  EXPECT_EQ(not_running_error().code(), "REVOKE_NO_SESSION");
  EXPECT_EQ(
      not_running_error().message,
      "The worker is not running, so it cannot revoke itself. Start it, wait for Status to show it is ready, "
      "then choose Revoke again.");
  EXPECT_EQ((RevokeError{RevokeErrorKind::revoke_failed, "x"}).code(), "REVOKE_FAILED");
  EXPECT_EQ((RevokeError{RevokeErrorKind::credentials, "x"}).code(), "REVOKE_CREDENTIALS");
}

TEST_F(Revoke, NoPortOrBlankTokenIsNotRunning) {
  LoopbackServer server(Script{"HTTP/1.1 200 OK\r\n\r\n"});
  // Port 0 is refused before the token is examined; the blank-token case uses a live server to
  // show that no request reaches it.
  EXPECT_EQ(revoke_worker(folder_, 0, "tok", revoke_timeout, stop_).error(), not_running_error());
  EXPECT_EQ(revoke_worker(folder_, server.port(), " \t ", revoke_timeout, stop_).error(),
            not_running_error());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(stops_, 0);
  EXPECT_TRUE(credentials_present());
}

TEST_F(Revoke, RefusalsChangeNothing) {
  struct Row {
    std::string reply;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"HTTP/1.1 503 X\r\n\r\n",
       "the worker has no active server session; start it, then choose Revoke again"},
      {"HTTP/1.1 401 X\r\n\r\n",
       "the worker could not authenticate to the server; it may already be revoked"},
      {"HTTP/1.1 204 X\r\n\r\n", "the sidecar could not revoke this worker (HTTP 204)"},
      {"HTTP/1.1 200 OK\r\n", "revoke response has no header terminator"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.reply);
    LoopbackServer server(Script{r.reply});
    const auto got = revoke_worker(folder_, server.port(), "tok", revoke_timeout, stop_);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), (RevokeError{RevokeErrorKind::revoke_failed, r.message}));
    EXPECT_EQ(stops_, 0);
    EXPECT_TRUE(credentials_present());
  }
  // A closed port gives a connection failure, which post_revoke passes on as the refusal reason.
  const auto refused = revoke_worker(folder_, zelm::testing::closed_port(), "tok", revoke_timeout, stop_);
  EXPECT_EQ(refused.error(),
            (RevokeError{RevokeErrorKind::revoke_failed, "revoke connect failed: Connection refused"}));
}

TEST_F(Revoke, ConfirmedRevocationWipesThenStops) {
  // The body varies to show it is ignored: any 200 counts, whatever follows the head.
  for (const std::string body : {"", "{\"ok\":true}", "anything at all"}) {
    SCOPED_TRACE(body);
    // The files are rewritten each round because the previous round's successful revoke removed
    // them.
    std::ofstream(folder_ / "device-key.json") << "key";
    std::ofstream(folder_ / "refresh-token") << "token";
    stops_ = 0;
    LoopbackServer server(Script{"HTTP/1.1 200 OK\r\n\r\n" + body});
    const auto got = revoke_worker(folder_, server.port(), "tok", revoke_timeout, stop_);
    EXPECT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(stops_, 1);
    EXPECT_TRUE(credentials_gone_at_stop_);
    EXPECT_TRUE(fs::exists(folder_ / "policy.json"));
  }
  // Credentials already absent: still a success.
  LoopbackServer server(Script{"HTTP/1.1 200 OK\r\n\r\n"});
  // With both files already deleted the wipe still succeeds, so a repeated revoke is not reported
  // as a failure.
  EXPECT_TRUE(revoke_worker(folder_, server.port(), "tok", revoke_timeout, stop_).has_value());
}

TEST_F(Revoke, UndeletableCredentialStillStopsTheWorker) {
  fs::remove(folder_ / "refresh-token");
  // A non-empty folder in place of refresh-token makes the wipe fail with Is a directory, while
  // device-key.json is still removed.
  fs::create_directories(folder_ / "refresh-token" / "inside");
  LoopbackServer server(Script{"HTTP/1.1 200 OK\r\n\r\n"});
  const auto got = revoke_worker(folder_, server.port(), "tok", revoke_timeout, stop_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(),
            (RevokeError{RevokeErrorKind::credentials,
                         "the worker was revoked, but its saved credentials could not be removed: "
                         "cannot remove " +
                             (folder_ / "refresh-token").string() + ": Is a directory"}));
  EXPECT_EQ(stops_, 1);
  EXPECT_FALSE(fs::exists(folder_ / "device-key.json"));
}

TEST_F(Revoke, PostRevokeInterpretsTheStatusCode) {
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
      {"HTTP/1.1", "revoke response has no status code"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.status_line);
    // Each reply carries a seven-byte JSON body with a matching Content-Length, which post_revoke
    // never inspects.
    LoopbackServer server(Script{r.status_line + "\r\nContent-Length: 7\r\n\r\n{\"x\":1}"});
    const auto result = post_revoke(server.port(), "tok", revoke_timeout);
    if (r.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), r.error);
    }
    ASSERT_EQ(server.requests().size(), 1u);
    // Each row also checks that exactly one request was sent and that it is the head built by
    // revoke_request.
    EXPECT_EQ(server.requests()[0].text,
              http::request_head(revoke_request(server.port(), "tok", revoke_timeout)));
  }
}

TEST_F(Revoke, PostRevokeRefusesBeforeConnecting) {
  EXPECT_EQ(post_revoke(0, "tok", revoke_timeout).error(), "the worker is not running yet");
  LoopbackServer server(Script{"HTTP/1.1 200 OK\r\n\r\n"});
  // The empty token is refused while a live server listens, and its empty request list shows
  // nothing was sent.
  EXPECT_EQ(post_revoke(server.port(), "", revoke_timeout).error(), "the worker launch token is empty");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(post_revoke(zelm::testing::closed_port(), "tok", revoke_timeout).error(),
            "revoke connect failed: Connection refused");
}

TEST(RevokeRequest, HeadIsExact) {
  // Pins the exact head: loopback Host with the port, bearer token, zero length and connection
  // close.
  EXPECT_EQ(http::request_head(revoke_request(1, "t", revoke_timeout)),
            "POST /revoke HTTP/1.1\r\n"
            "Host: 127.0.0.1:1\r\n"
            "Authorization: Bearer t\r\n"
            "Content-Length: 0\r\n"
            "Connection: close\r\n"
            "Accept: application/json\r\n"
            "\r\n");
}

}  // namespace
}  // namespace zelm::revoke
