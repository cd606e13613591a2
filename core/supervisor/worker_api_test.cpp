/*
 * Tests the supervisor's worker operations (status, chat, revoke) against a loopback HTTP server
 * that answers as the worker. The launched shell script only prints the server's port in the
 * announcement line and then blocks, so the supervisor reaches running and sends its requests to
 * that server. Each test checks what an operation returns in a given state and which requests
 * actually reached the server.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "supervisor/supervisor.hpp"
#include "zelm/testing/loopback_server.hpp"
#include "zelm/testing/supervisor_support.hpp"

namespace zelm::supervisor {
namespace {

using testing::SupervisorFixture;
using zelm::testing::LoopbackServer;
using zelm::testing::Script;

// The status reply's body; the first test expects it passed through with "restarts":0 added at the
// end.
const std::string idle_body = R"({"state":"IDLE","jobsCompleted":2,"tokensProduced":240,"uptimeMs":1200})";

// Routes each request by its request line.
LoopbackServer::Respond worker_routes(std::string revoke_status = "200") {
  // Any request that is neither status nor chat is the revoke: a "200" answer confirms it, and the
  // "503" used below refuses it.
  return [revoke_status](const std::string& request) {
    if (request.starts_with("GET /status ")) return Script{"HTTP/1.1 200 OK\r\n\r\n" + idle_body};
    if (request.starts_with("POST /chat ")) {
      return Script{"HTTP/1.1 200 OK\r\n\r\n{\"output\":\"You said: hi\",\"remaining\":9,\"limit\":10}"};
    }
    return Script{"HTTP/1.1 " + revoke_status + " X\r\n\r\n"};
  };
}

class WorkerApi : public SupervisorFixture {
 protected:
  // A worker that announces the given port and stops on "shutdown".
  std::shared_ptr<Supervisor> announce(std::uint16_t port) {
    // The read blocks, so the shell stays alive and the supervisor stays running for the whole
    // test.
    auto s = spawn_ok(script_config("echo RAVILO_STATUS_PORT=" + std::to_string(port) + "; read line"));
    EXPECT_TRUE(s && testing::wait_for_state(*s, State::running));
    return s;
  }
  // Empty when no token is known yet.
  std::string token_of(Supervisor& s) { return s.worker_view().status_token.value_or(""); }
  std::vector<chat::WorkerChatMessage> hi_ = {{"user", "hi"}};
};

TEST_F(WorkerApi, StatusAsksTheRunningWorkerWithItsToken) {
  LoopbackServer server(worker_routes());
  auto s = announce(server.port());
  ASSERT_TRUE(s);
  EXPECT_EQ(status::to_json(s->status()).dump(),
            R"({"state":"IDLE","jobsCompleted":2,"tokensProduced":240,"uptimeMs":1200,"restarts":0})");
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string token = token_of(*s);
  // The supervisor generated a 64-character token for this worker.
  ASSERT_EQ(token.size(), 64u);
  // The single request must match, byte for byte, the head that status_request builds from this
  // port and token, so the worker gets the token it was given.
  EXPECT_EQ(server.requests()[0].text,
            http::request_head(status::status_request(server.port(), token, status::status_timeout)));
}

TEST_F(WorkerApi, BeforeThePortLineEverythingWaits) {
  // With no port line, no port is ever known, so the state stays starting.
  auto s = spawn_ok(script_config("read line"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status(), status::StatusView::lifecycle("STARTING", 0, std::nullopt));
  EXPECT_EQ(s->chat(hi_).error(), (chat::ChatError{chat::ChatFailure::unavailable,
                                                   "The worker is starting. Try again in a moment."}));
  // Revoke refuses before any network exchange when the port or the token is missing.
  EXPECT_EQ(s->revoke(0).error(), revoke::not_running_error());
}

TEST_F(WorkerApi, ChatGoesToTheWorkerOnlyWhileRunning) {
  LoopbackServer server(worker_routes());
  auto s = announce(server.port());
  ASSERT_TRUE(s);
  const auto reply = s->chat(hi_);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(*reply, (chat::WorkerChatResult{"You said: hi", 9, 10}));

  s->pause(5000);
  ASSERT_TRUE(testing::wait_for_state(*s, State::paused));
  const std::vector<chat::WorkerChatMessage> invalid = {{"system", "hi"}};
  // The conversation's validity is checked before the state, so an invalid one gets its own code
  // even while paused.
  EXPECT_EQ(s->chat(invalid).error().code(), "WORKER_CHAT_INVALID");
  EXPECT_EQ(s->chat(hi_).error(),
            (chat::ChatError{chat::ChatFailure::no_session, "Start the worker first."}));
  EXPECT_EQ(s->status(), status::StatusView::lifecycle("PAUSED", 0, std::nullopt));
  // Only the chat before the pause reached the server: the paused chat and the paused status were
  // answered without asking it.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(WorkerApi, ConfirmedRevokeWipesAndStops) {
  LoopbackServer server(worker_routes());
  auto s = announce(server.port());
  ASSERT_TRUE(s);
  const auto data = s->config().data_folder;
  std::ofstream(data / "device-key.json") << "k";
  std::ofstream(data / "refresh-token") << "r";
  ASSERT_TRUE(s->revoke(5000).has_value());
  EXPECT_FALSE(std::filesystem::exists(data / "device-key.json"));
  EXPECT_FALSE(std::filesystem::exists(data / "refresh-token"));
  // A confirmed revoke ran the kill callback, so the worker is down and has no pid.
  EXPECT_EQ(s->control_status().state, State::down);
  EXPECT_EQ(s->control_status().pid, std::nullopt);
  EXPECT_EQ(s->status(), status::StatusView::down(0, std::nullopt));
  // Stopped: no port, so a second revoke has no one to ask.
  EXPECT_EQ(s->revoke(0).error(), revoke::not_running_error());
}

TEST_F(WorkerApi, RefusedRevokeLeavesTheWorkerRunning) {
  LoopbackServer server(worker_routes("503"));
  auto s = announce(server.port());
  ASSERT_TRUE(s);
  const auto data = s->config().data_folder;
  std::ofstream(data / "refresh-token") << "r";
  // A 503 from the worker turns into revoke_failed with this text; the data files are kept and the
  // worker keeps running.
  EXPECT_EQ(
      s->revoke(0).error(),
      (revoke::RevokeError{revoke::RevokeErrorKind::revoke_failed,
                           "the worker has no active server session; start it, then choose Revoke again"}));
  EXPECT_TRUE(std::filesystem::exists(data / "refresh-token"));
  EXPECT_EQ(s->control_status().state, State::running);
  EXPECT_TRUE(s->control_status().pid.has_value());
}

}  // namespace
}  // namespace zelm::supervisor
