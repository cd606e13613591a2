/*
 * Calls Api::handle directly with hand-built requests. The tests check the order of routing, token
 * and method checks, an empty configured token, chat validation with its shared 400 body and the
 * allowance count, and that forced replies apply only after authentication. Each test owns its
 * Config for as long as its Api exists, because Api keeps a reference to it.
 */
#include "api.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zelm::devworker {
namespace {

// An empty auth string means no authorization header at all, which the "no token" rows rely on.
Request make(std::string method, std::string target, std::string auth = "Bearer tok", std::string body = "") {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  if (!auth.empty()) r.headers["authorization"] = std::move(auth);
  r.body = std::move(body);
  return r;
}

// The default "tok" matches the default header that make sends.
Config config_with_token(std::string token = "tok") {
  Config c;
  c.status_token = std::move(token);
  return c;
}

TEST(Api, RoutesAndChecksTheToken) {
  Config config = config_with_token();
  // A start wall time of 0 is enough because no test here depends on the wall clock.
  Api api(config, 0);
  struct Row {
    const char* name;
    Request request;
    unsigned status;
  };
  // "Bearer to" shares a prefix with the real header but fails the length check; the last row gets
  // 404 because routing comes before the token check.
  const Row rows[] = {
      {"status", make("GET", "/status"), 200},
      {"status with query", make("GET", "/status?x=1"), 200},
      {"revoke", make("POST", "/revoke"), 200},
      {"no token", make("GET", "/status", ""), 401},
      {"wrong token", make("GET", "/status", "Bearer tok2"), 401},
      {"prefix of token", make("POST", "/revoke", "Bearer to"), 401},
      {"wrong method", make("POST", "/status"), 405},
      {"unknown path", make("GET", "/metrics"), 404},
      {"unknown path without token", make("GET", "/", ""), 404},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(api.handle(row.request, 10).status, row.status);
  }
}

TEST(Api, EmptyTokenLetsNobodyIn) {
  Config config = config_with_token("");
  Api api(config, 0);
  // "Bearer " equals the expected header for an empty token, so only the emptiness check keeps
  // this request out.
  EXPECT_EQ(api.handle(make("GET", "/status", "Bearer "), 0).status, 401u);
}

TEST(Api, ChatValidatesTheConversation) {
  Config config = config_with_token();
  Api api(config, 0);
  const std::string invalid_body =
      R"({"error":{"code":"VALIDATION_FAILED","message":"That message could not be sent. Start a new chat and try again."}})";
  std::string many = R"({"messages":[)";
  // Builds 33 user messages, one more than the worker accepts.
  for (int i = 0; i < 33; ++i) many += std::string(i ? "," : "") + R"({"role":"user","content":"x"})";
  many += "]}";
  struct Row {
    const char* name;
    std::string body;
    unsigned status;
  };
  // The rejected rows use none of the allowance; only the "valid" row takes one message.
  const Row rows[] = {
      {"not json", "hello", 400},
      {"duplicate key", R"({"messages":[],"messages":[]})", 400},
      {"no messages", R"({"messages":[]})", 400},
      {"33 messages", many, 400},
      {"system role", R"({"messages":[{"role":"system","content":"x"}]})", 400},
      {"empty content", R"({"messages":[{"role":"user","content":""}]})", 400},
      {"content not text", R"({"messages":[{"role":"user","content":5}]})", 400},
      {"valid", R"({"messages":[{"role":"assistant","content":"a"},{"role":"user","content":"b"}]})", 200},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reply reply = api.handle(make("POST", "/chat", "Bearer tok", row.body), 0);
    EXPECT_EQ(reply.status, row.status);
    if (row.status == 400) {
      EXPECT_EQ(reply.body, invalid_body);
    }
  }
  // remaining is 8 because the "valid" row used one of the 10 and this request uses a second.
  EXPECT_EQ(
      api.handle(make("POST", "/chat", "Bearer tok", R"({"messages":[{"role":"user","content":"b"}]})"), 0)
          .body,
      R"({"output":"You said: b","remaining":8,"limit":10})");
}

TEST(Api, ForcedRepliesComeAfterTheTokenCheck) {
  Config config = config_with_token();
  // A status with no body gives an empty body, and a body with no status gives 200.
  config.revoke_reply.status = 502;
  config.status_reply.body = "not json";
  Api api(config, 0);
  Reply revoke = api.handle(make("POST", "/revoke"), 0);
  EXPECT_EQ(revoke.status, 502u);
  EXPECT_EQ(revoke.body, "");
  Reply status = api.handle(make("GET", "/status"), 0);
  EXPECT_EQ(status.status, 200u);
  EXPECT_EQ(status.body, "not json");
  // The forced revoke reply still needs the right token.
  EXPECT_EQ(api.handle(make("POST", "/revoke", "Bearer x"), 0).status, 401u);
}

}  // namespace
}  // namespace zelm::devworker
