/*
 * Tests the worker status path from wire to report. parse_sidecar_status turns a JSON body into a
 * SidecarStatus, or into an error text that names the key and where it sits. StatusView and
 * to_json render what the supervisor reports in one fixed key order. view_of picks a view from a
 * SupervisorSnapshot and calls the fetch function only for a running worker with an endpoint.
 * get_status sends the request built by status_request to a loopback server and maps each
 * transport, HTTP and JSON failure to a single text.
 */
#include "status/status.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "zelm/testing/loopback_server.hpp"

namespace zelm::status {
namespace {

using namespace std::chrono_literals;

// Covers each 64-bit edge: a negative balance, today at INT64_MAX and lifetime at INT64_MIN. The
// unknown key "extra" must be ignored. The second event has a null jobId and no modelKey, and both
// must read as absent.
const std::string wallet_json =
    R"({"currency":"ZLM","spendable":false,"beta":true,"balanceUnits":-5,"todayEarnedUnits":9223372036854775807,)"
    R"("lifetimeEarnedUnits":-9223372036854775808,"extra":1,"recent":[)"
    R"({"id":"e1","kind":"job","amountUnits":3,"jobId":"j1","modelKey":"lfm3","createdAt":"2024-01-01T00:00:00Z"},)"
    R"({"id":"e2","kind":"bonus","amountUnits":-1,"jobId":null,"createdAt":"later"}]})";

TEST(ParseSidecarStatus, ReadsEveryField) {
  // Whitespace before the object, a trailing newline, an unknown key and jobsCompleted at its top
  // value (UINT64_MAX) must all be accepted.
  const auto s = parse_sidecar_status(
      R"( {"state":"EXECUTING","jobId":"j9","model":"lfm3","jobsCompleted":18446744073709551615,)"
      R"("tokensProduced":7,"uptimeMs":1200,"unknown":[1],"wallet":)" +
      wallet_json + "}\n");
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->state, "EXECUTING");
  EXPECT_EQ(s->job_id, "j9");
  EXPECT_EQ(s->model, "lfm3");
  EXPECT_EQ(s->jobs_completed, UINT64_MAX);
  EXPECT_EQ(s->tokens_produced, 7u);
  EXPECT_EQ(s->uptime_ms, 1200u);
  ASSERT_TRUE(s->wallet.has_value());
  EXPECT_EQ(s->wallet->balance_units, -5);
  EXPECT_EQ(s->wallet->today_earned_units, INT64_MAX);
  EXPECT_EQ(s->wallet->lifetime_earned_units, INT64_MIN);
  ASSERT_EQ(s->wallet->recent.size(), 2u);
  EXPECT_EQ(s->wallet->recent[0], (WalletEvent{"e1", "job", 3, "j1", "lfm3", "2024-01-01T00:00:00Z"}));
  // A JSON null jobId and a missing modelKey both become std::nullopt.
  EXPECT_EQ(s->wallet->recent[1], (WalletEvent{"e2", "bonus", -1, std::nullopt, std::nullopt, "later"}));
}

TEST(ParseSidecarStatus, NullAndMissingOptionalsAreTheSame) {
  const auto a =
      parse_sidecar_status(R"({"state":"IDLE","jobsCompleted":0,"tokensProduced":0,"uptimeMs":1})");
  const auto b = parse_sidecar_status(
      R"({"state":"IDLE","jobId":null,"model":null,"wallet":null,"jobsCompleted":0,"tokensProduced":0,"uptimeMs":1})");
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  // Equal results show that a JSON null and a missing key give the same empty optional.
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(a->job_id || a->model || a->wallet);
}

TEST(ParseSidecarStatus, RefusesInvalidBodies) {
  const std::string base = R"("state":"IDLE","jobsCompleted":0,"tokensProduced":0)";
  struct Row {
    std::string body;
    std::string error;
  };
  // Each row holds one fault. The expected texts show that wallet errors carry a "wallet:" prefix
  // and event errors a "wallet.recent[N]:" prefix. 18446744073709551616 is one above UINT64_MAX
  // and 9223372036854775808 is one above INT64_MAX, so each range check rejects the first value
  // past its limit. -1 and 1.5 fail the unsigned check as well.
  const std::vector<Row> rows = {
      {"{" + base + "}", "missing key \"uptimeMs\""},
      {R"({"state":"IDLE","jobsCompleted":-1,"tokensProduced":0,"uptimeMs":0})",
       "key \"jobsCompleted\" must be an unsigned 64-bit integer"},
      {R"({"state":"IDLE","jobsCompleted":1.5,"tokensProduced":0,"uptimeMs":0})",
       "key \"jobsCompleted\" must be an unsigned 64-bit integer"},
      {R"({"state":"IDLE","jobsCompleted":18446744073709551616,"tokensProduced":0,"uptimeMs":0})",
       "key \"jobsCompleted\" must be an unsigned 64-bit integer"},
      {"{" + base + R"(,"uptimeMs":"1"})", "key \"uptimeMs\" must be an unsigned 64-bit integer"},
      {R"({"state":7,"jobsCompleted":0,"tokensProduced":0,"uptimeMs":0})", "key \"state\" must be a string"},
      {"{" + base + R"(,"uptimeMs":0,"jobId":5})", "key \"jobId\" must be a string or null"},
      {"{" + base + R"(,"uptimeMs":0,"wallet":[]})", "key \"wallet\" must be an object or null"},
      {"{" + base +
           R"(,"uptimeMs":0,"wallet":{"currency":"Z","spendable":true,"beta":false,"balanceUnits":0,"todayEarnedUnits":0,"lifetimeEarnedUnits":0}})",
       "wallet: missing key \"recent\""},
      {"{" + base +
           R"(,"uptimeMs":0,"wallet":{"currency":"Z","spendable":true,"beta":false,"balanceUnits":9223372036854775808,"todayEarnedUnits":0,"lifetimeEarnedUnits":0,"recent":[]}})",
       "wallet: key \"balanceUnits\" must be a signed 64-bit integer"},
      {"{" + base +
           R"(,"uptimeMs":0,"wallet":{"currency":"Z","spendable":1,"beta":false,"balanceUnits":0,"todayEarnedUnits":0,"lifetimeEarnedUnits":0,"recent":[]}})",
       "wallet: key \"spendable\" must be a boolean"},
      {"{" + base +
           R"(,"uptimeMs":0,"wallet":{"currency":"Z","spendable":true,"beta":false,"balanceUnits":0,"todayEarnedUnits":0,"lifetimeEarnedUnits":0,"recent":[{"id":"a","kind":"k","amountUnits":1}]}})",
       "wallet.recent[0]: missing key \"createdAt\""},
      {"[1]", "the status must be a JSON object"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.body);
    const auto s = parse_sidecar_status(r.body);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), r.error);
  }
}

TEST(ParseSidecarStatus, StrictReaderFailuresNameThePlace) {
  const auto dup =
      parse_sidecar_status(R"({"state":"A","state":"B","jobsCompleted":0,"tokensProduced":0,"uptimeMs":0})");
  ASSERT_FALSE(dup.has_value());
  // Only part of the text is checked here. The strict reader's message must contain the duplicated
  // key's name, or the line number for content after the object.
  EXPECT_NE(dup.error().find("duplicate key \"state\""), std::string::npos) << dup.error();
  const auto trailing =
      parse_sidecar_status(R"({"state":"A","jobsCompleted":0,"tokensProduced":0,"uptimeMs":0} {})");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_NE(trailing.error().find("line 1"), std::string::npos) << trailing.error();
}

TEST(StatusViewJson, MinimalWorkerViewLeavesAbsentKeysOut) {
  // The three optionals are absent, so their keys are left out entirely. The restart count follows
  // uptimeMs.
  SidecarStatus worker{"IDLE", std::nullopt, std::nullopt, 0, 0, 1200, std::nullopt};
  EXPECT_EQ(to_json(StatusView::from_worker(worker, 2)).dump(),
            R"({"state":"IDLE","jobsCompleted":0,"tokensProduced":0,"uptimeMs":1200,"restarts":2})");
  // down() gives zero counters, and there is no lastError key when no error is given.
  EXPECT_EQ(to_json(StatusView::down(0, std::nullopt)).dump(),
            R"({"state":"DOWN","jobsCompleted":0,"tokensProduced":0,"uptimeMs":0,"restarts":0})");
}

TEST(StatusViewJson, FullViewKeepsTheDocumentedOrder) {
  // The input keys arrive in reverse order, but the output must still follow the fixed order, with
  // restarts placed before wallet.
  const auto s = parse_sidecar_status(
      R"({"uptimeMs":5,"wallet":)" + wallet_json +
      R"(,"tokensProduced":4,"model":"m","jobsCompleted":3,"jobId":"j","state":"LOADING"})");
  ASSERT_TRUE(s.has_value()) << s.error();
  // The expected output drops the wallet's unknown "extra" key. It also leaves out the second
  // event's absent jobId and modelKey rather than writing null.
  EXPECT_EQ(
      to_json(StatusView::from_worker(*s, 1)).dump(),
      R"({"state":"LOADING","jobId":"j","model":"m","jobsCompleted":3,"tokensProduced":4,"uptimeMs":5,)"
      R"("restarts":1,"wallet":{"currency":"ZLM","spendable":false,"beta":true,"balanceUnits":-5,)"
      R"("todayEarnedUnits":9223372036854775807,"lifetimeEarnedUnits":-9223372036854775808,"recent":[)"
      R"({"id":"e1","kind":"job","amountUnits":3,"jobId":"j1","modelKey":"lfm3","createdAt":"2024-01-01T00:00:00Z"},)"
      R"({"id":"e2","kind":"bonus","amountUnits":-1,"createdAt":"later"}]}})");
  // lastError comes after restarts, and only when present.
  EXPECT_EQ(
      to_json(StatusView::lifecycle("ERROR", 5, "gave up")).dump(),
      R"({"state":"ERROR","jobsCompleted":0,"tokensProduced":0,"uptimeMs":0,"restarts":5,"lastError":"gave up"})");
}

TEST(ViewOf, ChoosesBySupervisorState) {
  const SidecarStatus worker{"RESERVED", "j", std::nullopt, 1, 2, 3, std::nullopt};
  int calls = 0;
  std::string asked_token;
  // Both fetchers count their calls, so each row can check whether view_of contacted the worker.
  // This one also checks the port and records the token it was given.
  const StatusFetch ok = [&](std::uint16_t port,
                             std::string_view token) -> std::expected<SidecarStatus, std::string> {
    ++calls;
    EXPECT_EQ(port, 4100);
    asked_token = token;
    return worker;
  };
  const StatusFetch failing = [&](std::uint16_t,
                                  std::string_view) -> std::expected<SidecarStatus, std::string> {
    ++calls;
    return std::unexpected(std::string("status endpoint answered HTTP 401"));
  };
  struct Row {
    std::string name;
    SupervisorSnapshot in;
    const StatusFetch* fetch;
    StatusView out;
    int calls;
  };
  // Only a running snapshot with an endpoint calls fetch. On success it gives the worker's view
  // with the snapshot's restart count. On failure it reports STARTING, with the fetch error
  // prefixed by "status endpoint unavailable: " in place of the old lastError. Running without an
  // endpoint reports STARTING and keeps lastError. Starting, paused, down and error map to their
  // lifecycle views without any call.
  const std::vector<Row> rows = {
      {"starting",
       {Lifecycle::starting, http::Endpoint{4100, "t"}, 1, "restarting"},
       &ok,
       StatusView::lifecycle("STARTING", 1, "restarting"),
       0},
      {"running, answers",
       {Lifecycle::running, http::Endpoint{4100, "t"}, 2, "old error"},
       &ok,
       StatusView::from_worker(worker, 2),
       1},
      {"running, fails",
       {Lifecycle::running, http::Endpoint{4100, "t"}, 2, "old error"},
       &failing,
       StatusView::lifecycle("STARTING", 2, "status endpoint unavailable: status endpoint answered HTTP 401"),
       1},
      {"running, no port",
       {Lifecycle::running, std::nullopt, 0, std::nullopt},
       &ok,
       StatusView::lifecycle("STARTING", 0, std::nullopt),
       0},
      {"running, no token",
       {Lifecycle::running, std::nullopt, 0, "e"},
       &ok,
       StatusView::lifecycle("STARTING", 0, "e"),
       0},
      {"paused",
       {Lifecycle::paused, http::Endpoint{4100, "t"}, 0, std::nullopt},
       &ok,
       StatusView::lifecycle("PAUSED", 0, std::nullopt),
       0},
      {"down", {Lifecycle::down, std::nullopt, 3, "x"}, &ok, StatusView::down(3, "x"), 0},
      {"error",
       {Lifecycle::error, std::nullopt, 5, "gave up"},
       &ok,
       StatusView::lifecycle("ERROR", 5, "gave up"),
       0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    calls = 0;
    EXPECT_EQ(view_of(r.in, *r.fetch), r.out);
    EXPECT_EQ(calls, r.calls);
  }
  // Confirms that the endpoint's token "t" reached the fetch function.
  EXPECT_EQ(asked_token, "t");
}

class GetStatus : public ::testing::Test {
 protected:
  // Ignores SIGPIPE, so a write to a server that has already closed returns an error instead of
  // ending the test process.
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
};

TEST(StatusRequest, HeadIsExact) {
  EXPECT_EQ(http::request_head(status_request(43117, "tok en", status_timeout)),
            "GET /status HTTP/1.1\r\n"
            "Host: 127.0.0.1:43117\r\n"
            "Authorization: Bearer tok en\r\n"
            "Connection: close\r\n"
            "Accept: application/json\r\n"
            "\r\n");
}

TEST_F(GetStatus, ReadsTheWorkerOverLoopback) {
  // Chunk sizes are hex. 0x10 is the 16 bytes of the first piece, 0x30 the 48 of the second, then
  // 5 for "1200}", and a zero-size chunk ends the body. The JSON only parses once all three pieces
  // are joined.
  zelm::testing::LoopbackServer server(
      zelm::testing::Script{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "10\r\n{\"state\":\"IDLE\",\r\n"
                            "30\r\n\"jobsCompleted\":0,\"tokensProduced\":0,\"uptimeMs\":\r\n"
                            "5\r\n1200}\r\n0\r\n\r\n"});
  const auto s = get_status(server.port(), "tok", status_timeout);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(*s, (SidecarStatus{"IDLE", std::nullopt, std::nullopt, 0, 0, 1200, std::nullopt}));
}

TEST_F(GetStatus, FailureTexts) {
  struct Row {
    std::string reply;
    std::string error;
  };
  // A non-200 code, even 204, is reported by its number. A JSON fault gets the "status JSON is
  // invalid: " prefix. The chunk that declares 5 bytes sends only 3. The oversized reply is a
  // 19-byte head plus a 65518-byte body, 65537 in all, one byte over 64 KiB.
  const std::vector<Row> rows = {
      {"HTTP/1.1 401 Unauthorized\r\n\r\n", "status endpoint answered HTTP 401"},
      {"HTTP/1.1 204 No Content\r\n\r\n", "status endpoint answered HTTP 204"},
      {"HTTP/1.1 200 OK\r\n\r\n{\"state\":\"IDLE\"}",
       "status JSON is invalid: missing key \"jobsCompleted\""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabc", "chunked body is truncated"},
      {"HTTP/1.1 200 OK\r\n\r\n" + std::string(65537 - 19, 'x'), "status response exceeded 64 KiB"},
      {"HTTP/1.1\r\n\r\n", "status response has no status code"},
      {"HTTP/1.1 200 OK\r\n", "status response has no header terminator"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.reply);
    zelm::testing::LoopbackServer server(zelm::testing::Script{r.reply});
    const auto s = get_status(server.port(), "tok", status_timeout);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), r.error);
  }
  // closed_port gives a port that nothing listens on, so the connect is refused.
  EXPECT_EQ(get_status(zelm::testing::closed_port(), "tok", status_timeout).error(),
            "status connect failed: Connection refused");
  {
    zelm::testing::LoopbackServer server(
        zelm::testing::Script{"HTTP/1.1 200 OK\r\n\r\n{}", zelm::testing::End::reset});
    EXPECT_EQ(get_status(server.port(), "tok", status_timeout).error(),
              "status read failed: Connection reset by peer");
  }
  // Port 0 and an empty token are each refused with their own text.
  EXPECT_EQ(get_status(0, "tok", status_timeout).error(), "status port is not assigned yet");
  EXPECT_EQ(get_status(1, "", status_timeout).error(), "status token is empty");
}

}  // namespace
}  // namespace zelm::status
