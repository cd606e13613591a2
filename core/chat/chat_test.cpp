/*
 * Tests the chat layer with tables of inputs and expected results. The covered pieces are the
 * checks on a conversation, the mapping of a worker's error reply to a code and an owner-facing
 * sentence, the reading and encoding of messages, and post_chat. post_chat runs against a scripted
 * LoopbackServer that replays one reply and records each request it gets. chat_with runs against a
 * counting fake post, so each row shows whether a supervisor snapshot lets the chat reach the
 * worker at all. Each table loop uses SCOPED_TRACE, so a failing row is named in the output.
 */
#include "chat/chat.hpp"
#include "chat/bodies_internal.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "zelm/testing/loopback_server.hpp"

namespace zelm::chat {
namespace {

using namespace std::chrono_literals;
using status::Lifecycle;
using zelm::testing::End;
using zelm::testing::LoopbackServer;
using zelm::testing::Script;

// The owner-facing sentences that validation must give. bad_role is also what a 400 or 413 from
// the worker turns into.
const std::string too_long = "That conversation is too long. Start a new chat.";
const std::string type_first = "Type a message before sending.";
const std::string bad_role = "That message could not be sent. Start a new chat and try again.";
const std::string message_too_long = "That message is too long. Start a new chat and try again.";

// `n` code points of a two-byte character.
std::string accented(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "\u00E9";
  return s;
}

// An empty expected error means the conversation must pass. Any other value means it must fail as
// ChatFailure::invalid with exactly that sentence.
TEST(ValidateMessages, Table) {
  const WorkerChatMessage hi{"user", "hi"};
  struct Row {
    std::string name;
    std::vector<WorkerChatMessage> in;
    std::string error;  // empty: passes
  };
  // The rows sit on both sides of max_messages (32 and 33) and max_content_code_points (8000 and
  // 8001). Roles are matched case-sensitively, so "User" is refused. Content is not trimmed.
  // Messages are checked in order, and within one message the role is checked before the content.
  const std::vector<Row> rows = {
      {"none", {}, type_first},
      {"one", {hi}, ""},
      {"32 messages", std::vector<WorkerChatMessage>(32, hi), ""},
      {"33 messages", std::vector<WorkerChatMessage>(33, hi), too_long},
      {"assistant", {hi, {"assistant", "hello"}}, ""},
      {"User", {{"User", "hi"}}, bad_role},
      {"system", {{"system", "hi"}}, bad_role},
      {"empty role", {{"", "hi"}}, bad_role},
      {"empty content", {{"user", ""}}, type_first},
      {"spaces pass untrimmed", {{"user", "   "}}, ""},
      {"8000 code points", {{"user", accented(8000)}}, ""},
      {"8001 code points", {{"user", accented(8001)}}, message_too_long},
      {"8000 four-byte characters",
       {{"user",
         [] {
           // 8000 four-byte characters make 32000 bytes and still pass, because only code points
           // are counted.
           std::string s;
           for (int i = 0; i < 8000; ++i) s += "\U0001F600";
           return s;
         }()}},
       ""},
      {"8001 ASCII", {{"user", std::string(8001, 'a')}}, message_too_long},
      {"first failure wins", {{"user", ""}, {"bot", "x"}}, type_first},
      {"role checked before content", {{"bot", ""}}, bad_role},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto got = validate_messages(r.in);
    if (r.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message;
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), (ChatError{ChatFailure::invalid, r.error}));
    }
  }
}

// error_from_reply gives each status a default code and sentence: 400 and 413 give
// VALIDATION_FAILED, 401 and 403 give UNAUTHORIZED, 429 gives the limit, 500 gives CHAT_FAILED,
// 503 gives unavailable and 504 gives STAGE_TIMEOUT. For 418, 302, 201 and 0 the body is ignored
// and the result is always CHAT_FAILED.
TEST(FromSidecar, StatusToCodeTable) {
  const std::string limit_default = "Today's free messages are used up. It resets at midnight UTC.";
  const std::string unavailable = "No worker is available to answer right now. Try again in a moment.";
  const std::string failed = "The reply failed. Try again in a moment.";
  // The spaces around the message are trimmed away, so these rows expect "Come back tomorrow.".
  const std::string worker_body = R"({"error":{"code":"QUOTA_X","message":"  Come back tomorrow.  "}})";
  struct Row {
    std::uint16_t status;
    std::string body;
    std::string code;
    std::string message;
  };
  // A code is rejected when it has lower case or a hyphen, is empty, or is longer than 64
  // characters (64 passes). A message is rejected when it holds a newline or a tab, is blank, or
  // is longer than 300 code points: 600 bytes of é pass but 301 ASCII bytes do not. Each rejected
  // part falls back to its status default on its own. An envelope that does not parse as a whole
  // drops both parts: a non-string message, a non-object error, a missing error, trailing text, a
  // duplicate key or an array. Extra fields are tolerated.
  const std::vector<Row> rows = {
      {400, "", "VALIDATION_FAILED", bad_role},
      {413, "", "VALIDATION_FAILED", bad_role},
      {401, "", "UNAUTHORIZED", "This worker's session is not valid. Restart the worker and try again."},
      {403, "not json", "UNAUTHORIZED",
       "This worker's session is not valid. Restart the worker and try again."},
      {429, "", "WORKER_CHAT_LIMIT_REACHED", limit_default},
      {429, worker_body, "QUOTA_X", "Come back tomorrow."},
      {500, "", "CHAT_FAILED", failed},
      {502, worker_body, "QUOTA_X", "Come back tomorrow."},
      {503, "", "WORKER_CHAT_UNAVAILABLE", unavailable},
      {503, R"({"error":{"code":"NO_SESSION"}})", "NO_SESSION", "Start the worker first."},
      {503, R"({"error":{"code":"NO_SESSION","message":"Sign in again."}})", "NO_SESSION", "Sign in again."},
      {503, R"({"error":{"code":null,"message":null}})", "WORKER_CHAT_UNAVAILABLE", unavailable},
      {504, "", "STAGE_TIMEOUT", "The reply took too long. Try again in a moment."},
      {418, worker_body, "CHAT_FAILED", failed},
      {302, worker_body, "CHAT_FAILED", failed},
      {201, worker_body, "CHAT_FAILED", failed},
      {0, worker_body, "CHAT_FAILED", failed},
      // Code and message count independently.
      {429, R"({"error":{"code":"lower_case","message":"Kept."}})", "WORKER_CHAT_LIMIT_REACHED", "Kept."},
      {429, R"({"error":{"code":"HY-PHEN","message":"Kept."}})", "WORKER_CHAT_LIMIT_REACHED", "Kept."},
      {429, R"({"error":{"code":"OK_1","message":"line\nbreak"}})", "OK_1", limit_default},
      {429, R"({"error":{"code":"OK_1","message":"   "}})", "OK_1", limit_default},
      {429, R"({"error":{"code":"OK_1","message":")" + std::string(301, 'm') + R"("}})", "OK_1",
       limit_default},
      {429, R"({"error":{"code":"OK_1","message":"  )" + accented(300) + R"(  "}})", "OK_1", accented(300)},
      {429, R"({"error":{"code":"OK_1","message":"tab\there"}})", "OK_1", limit_default},
      {429, R"({"error":{"code":")" + std::string(64, 'A') + R"("}})", std::string(64, 'A'), limit_default},
      {429, R"({"error":{"code":")" + std::string(65, 'A') + R"("}})", "WORKER_CHAT_LIMIT_REACHED",
       limit_default},
      {429, R"({"error":{"code":""}})", "WORKER_CHAT_LIMIT_REACHED", limit_default},
      // Envelopes that do not parse make both absent.
      {429, R"({"error":{"code":"OK_1","message":5}})", "WORKER_CHAT_LIMIT_REACHED", limit_default},
      {429, R"({"error":"OK_1"})", "WORKER_CHAT_LIMIT_REACHED", limit_default},
      {429, R"({"code":"OK_1"})", "WORKER_CHAT_LIMIT_REACHED", limit_default},
      {429, R"({"error":{"code":"OK_1"}} x)", "WORKER_CHAT_LIMIT_REACHED", limit_default},
      {429, R"({"error":{"code":"OK_1","code":"OK_2"}})", "WORKER_CHAT_LIMIT_REACHED", limit_default},
      {429, R"([{"error":{"code":"OK_1"}}])", "WORKER_CHAT_LIMIT_REACHED", limit_default},
      {429, R"({"error":{"code":"OK_1","extra":[]},"more":1})", "OK_1", limit_default},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.status) + " " + r.body.substr(0, 80));
    // Only code() and message are compared, so a relayed code and a fixed one such as NO_SESSION
    // are checked the same way, as strings.
    const ChatError got = error_from_reply(r.status, r.body);
    EXPECT_EQ(got.code(), r.code);
    EXPECT_EQ(got.message, r.message);
  }
}

// Unknown keys such as "x" are ignored. Each error names the index of the first bad message and
// the field at fault, and a top value that is not an array is refused before any element is looked
// at.
TEST(MessagesFromJson, ReadsAndRefusesShapes) {
  auto ok = messages_from_json(json::Value::parse(R"([{"role":"user","content":"hi","x":1}])"));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(*ok, (std::vector<WorkerChatMessage>{{"user", "hi"}}));
  EXPECT_EQ(messages_from_json(json::Value::parse(R"({})")).error(), "expected an array of messages");
  EXPECT_EQ(messages_from_json(json::Value::parse(R"([{"role":"user"}])")).error(),
            "message 0: missing field `content`");
  EXPECT_EQ(
      messages_from_json(json::Value::parse(R"([{"role":"user","content":"a"},{"role":1,"content":"b"}])"))
          .error(),
      "message 1: `role` must be a string");
  EXPECT_EQ(messages_from_json(json::Value::parse(R"([3])")).error(), "message 0 is not an object");
}

TEST(EncodeRequest, HasNoWhiteSpaceAndEscapes) {
  const std::vector<WorkerChatMessage> m = {{"user", "say \"hi\"\n"}, {"assistant", "h\u00E9"}};
  EXPECT_EQ(encode_request(m).value(),
            R"({"messages":[{"role":"user","content":"say \"hi\"\n"},{"role":"assistant","content":"h)"
            "\u00E9"
            R"("}]})");
  // A lone 0xFF byte is not valid UTF-8, so encoding fails as CHAT_FAILED with a fixed prefix.
  const std::vector<WorkerChatMessage> bad = {{"user", "\xFF"}};
  const auto failed = encode_request(bad);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code(), "CHAT_FAILED");
  EXPECT_TRUE(failed.error().message.starts_with("could not encode the chat request: "))
      << failed.error().message;
}

class PostChat : public ::testing::Test {
 protected:
  // With SIGPIPE ignored, writing to a socket the server has already closed or reset returns an
  // error instead of ending the test process.
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
  const std::vector<WorkerChatMessage> messages_{{"user", "hello"}};
};

TEST_F(PostChat, SendsTheConversationAndReadsTheResult) {
  LoopbackServer server(
      Script{"HTTP/1.1 200 OK\r\n\r\n{\"output\":\"Hi there\",\"remaining\":3,\"limit\":10}"});
  const auto got = post_chat(server.port(), "tok", messages_, 5s);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, (WorkerChatResult{"Hi there", 3, 10}));
  EXPECT_EQ(to_json(*got).dump(), R"({"output":"Hi there","remaining":3,"limit":10})");
  const std::string body = R"({"messages":[{"role":"user","content":"hello"}]})";
  ASSERT_EQ(server.requests().size(), 1u);
  // The one recorded request must equal chat_request's head followed by the encoded body. This
  // ties post_chat to the same head and body that chat_request and encode_request produce.
  EXPECT_EQ(server.requests()[0].text,
            http::request_head(chat_request(server.port(), "tok", body, 5s)) + body);
}

// A 200 body must carry output, remaining and limit, with remaining never negative and never above
// limit: 3 over 0 and 11 over 10 are invalid, 0 of 1 is valid. Extra fields and a "+200" status
// still pass.
TEST_F(PostChat, ReplyTable) {
  struct Row {
    std::string reply;
    std::optional<WorkerChatResult> result;
    ChatError error{};
  };
  // This one message stands for every malformed success body.
  const ChatError invalid{ChatFailure::failed, "the chat reply is invalid"};
  const std::vector<Row> rows = {
      {"HTTP/1.1 200 OK\r\n\r\n{\"output\":\"\",\"remaining\":0,\"limit\":1}", WorkerChatResult{"", 0, 1}},
      {"HTTP/1.1 +200 OK\r\n\r\n{\"output\":\"x\",\"remaining\":10,\"limit\":10,\"extra\":true}",
       WorkerChatResult{"x", 10, 10}},
      {"HTTP/1.1 200 OK\r\n\r\n{\"output\":\"x\",\"remaining\":3,\"limit\":0}", std::nullopt, invalid},
      {"HTTP/1.1 200 OK\r\n\r\n{\"output\":\"x\",\"remaining\":11,\"limit\":10}", std::nullopt, invalid},
      {"HTTP/1.1 200 OK\r\n\r\n{\"remaining\":1,\"limit\":10}", std::nullopt, invalid},
      {"HTTP/1.1 200 OK\r\n\r\n{\"output\":\"x\",\"remaining\":-1,\"limit\":10}", std::nullopt, invalid},
      {"HTTP/1.1 200 OK\r\n\r\nnot json", std::nullopt, invalid},
      {"HTTP/1.1 429 Too Many\r\n\r\n", std::nullopt,
       ChatError{Relayed{"WORKER_CHAT_LIMIT_REACHED"},
                 "Today's free messages are used up. It resets at midnight UTC."}},
      {"HTTP/1.1 503 X\r\nTransfer-Encoding: "
       "chunked\r\n\r\n1f\r\n{\"error\":{\"code\":\"NO_SESSION\"}}\r\n0\r\n\r\n",
       std::nullopt, ChatError{ChatFailure::no_session, "Start the worker first."}},
      {"HTTP/1.1 abc X\r\n\r\n", std::nullopt,
       ChatError{ChatFailure::failed, "the chat reply has no status code"}},
      {"HTTP/1.1 200 OK\n\n", std::nullopt,
       ChatError{ChatFailure::failed, "the chat reply has no header terminator"}},
      {"HTTP/1.1 200 OK\r\n\r\n" + std::string(65537 - 19, 'x'), std::nullopt,
       ChatError{ChatFailure::failed, "the chat reply exceeded 64 KiB"}},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", std::nullopt,
       ChatError{ChatFailure::failed, "the chat reply is malformed: invalid chunk size \"zz\""}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.reply);
    LoopbackServer server(Script{r.reply});
    const auto got = post_chat(server.port(), "tok", messages_, 5s);
    if (r.result) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, *r.result);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), r.error);
    }
  }
}

TEST_F(PostChat, RefusesBeforeConnecting) {
  LoopbackServer server(Script{"HTTP/1.1 200 OK\r\n\r\n"});
  // Port 0, an empty token and an empty conversation are all refused, and the empty requests list
  // below shows that no connection was made for any of them.
  EXPECT_EQ(post_chat(0, "tok", messages_, 5s).error(),
            (ChatError{ChatFailure::no_session, "Start the worker first."}));
  EXPECT_EQ(post_chat(server.port(), "", messages_, 5s).error(),
            (ChatError{ChatFailure::no_session, "Start the worker first."}));
  EXPECT_EQ(post_chat(server.port(), "tok", {}, 5s).error(), (ChatError{ChatFailure::invalid, type_first}));
  EXPECT_TRUE(server.requests().empty());
}

TEST(ChatRequest, HeadIsExact) {
  const std::string body(1234, 'x');
  EXPECT_EQ(http::request_head(chat_request(65535, "abc", body, chat_timeout)),
            "POST /chat HTTP/1.1\r\n"
            "Host: 127.0.0.1:65535\r\n"
            "Authorization: Bearer abc\r\n"
            "Content-Type: application/json\r\n"
            "Content-Length: 1234\r\n"
            "Connection: close\r\n"
            "Accept: application/json\r\n"
            "\r\n");
  // The connect waits at most 5 seconds, whatever the read time-out.
  EXPECT_EQ(chat_request(1, "abc", body, chat_timeout).connect_timeout, chat_connect_cap);
  // The connect time-out is the smaller of the read time-out and chat_connect_cap: 185 s becomes 5
  // s, while 2 s stays 2 s.
  EXPECT_EQ(chat_request(1, "abc", body, 2s).connect_timeout, 2s);
}

TEST_F(PostChat, AResetBeforeAnyByteIsAFailedRead) {
  // The server resets the connection before sending any byte, and the system's reason is appended
  // to the message.
  LoopbackServer server(Script{"", End::reset});
  EXPECT_EQ(post_chat(server.port(), "tok", messages_, 5s).error(),
            (ChatError{ChatFailure::failed, "the chat reply could not be read: Connection reset by peer"}));
}

TEST_F(PostChat, WorkerNotListening) {
  // A refused connection gets its own owner-facing sentence, separate from the read failures
  // above.
  EXPECT_EQ(post_chat(zelm::testing::closed_port(), "tok", messages_, chat_timeout).error(),
            (ChatError{ChatFailure::failed, "The worker is not reachable. Restart it and try again."}));
}

TEST(ChatWith, DecidesBySupervisorState) {
  const std::vector<WorkerChatMessage> valid = {{"user", "hi"}};
  const std::vector<WorkerChatMessage> invalid = {{"system", "hi"}};
  int posts = 0;
  const ChatPost post =
      [&](std::uint16_t port, std::string_view token,
          std::span<const WorkerChatMessage>) -> std::expected<WorkerChatResult, ChatError> {
    ++posts;
    // Joining the port and the token into output lets "4100t" prove that the snapshot's endpoint
    // reached post.
    return WorkerChatResult{std::to_string(port) + std::string(token), 1, 2};
  };
  const ChatError no_session{ChatFailure::no_session, "Start the worker first."};
  const ChatError starting{ChatFailure::unavailable, "The worker is starting. Try again in a moment."};
  struct Row {
    std::string name;
    std::vector<WorkerChatMessage> messages;
    SupervisorSnapshot snapshot;
    std::optional<ChatError> error;
    int posts;
  };
  // Validation comes before the state, so an invalid conversation fails even while paused, with no
  // post. Paused, down and error give no_session even with an endpoint, and starting gives
  // unavailable. Running without an endpoint counts as starting. Running with port 0 or an empty
  // token is refused by chat_with itself, since posts stays 0.
  const std::vector<Row> rows = {
      {"running", valid, {Lifecycle::running, http::Endpoint{4100, "t"}}, std::nullopt, 1},
      {"invalid while paused",
       invalid,
       {Lifecycle::paused, std::nullopt},
       ChatError{ChatFailure::invalid, bad_role},
       0},
      {"invalid while running",
       invalid,
       {Lifecycle::running, http::Endpoint{4100, "t"}},
       ChatError{ChatFailure::invalid, bad_role},
       0},
      {"paused", valid, {Lifecycle::paused, std::nullopt}, no_session, 0},
      {"down", valid, {Lifecycle::down, http::Endpoint{4100, "t"}}, no_session, 0},
      {"error", valid, {Lifecycle::error, std::nullopt}, no_session, 0},
      {"starting", valid, {Lifecycle::starting, http::Endpoint{4100, "t"}}, starting, 0},
      {"running, no port yet", valid, {Lifecycle::running, std::nullopt}, starting, 0},
      {"running, no token", valid, {Lifecycle::running, std::nullopt}, starting, 0},
      {"running, port 0", valid, {Lifecycle::running, http::Endpoint{0, "t"}}, no_session, 0},
      {"running, empty token", valid, {Lifecycle::running, http::Endpoint{4100, ""}}, no_session, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The counter is captured by reference and shared by all rows, so it is reset for each row.
    posts = 0;
    const auto got = chat_with(r.messages, r.snapshot, post);
    if (r.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *r.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(got->output, "4100t");
    }
    EXPECT_EQ(posts, r.posts);
  }
}

}  // namespace
}  // namespace zelm::chat
