/*
 * Answers the test worker's HTTP endpoints. handle picks a route from the path with any query
 * removed, answers unknown paths with 404 before checking the token, compares the bearer token
 * without early exit, requires GET for status and POST for chat and revoke, and then returns
 * either the configured forced reply or the normal answer. Status comes from status_at over a
 * settings copy taken at construction. Chat validates the conversation before it draws from a
 * ChatAllowance clocked by start_wall_ms_ plus elapsed time. Api keeps a reference to its Config,
 * so the Config must outlive it.
 */
#include "api.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "json/json.hpp"

namespace zelm::devworker {
namespace {

// A conversation may hold 1 to 32 messages; the 33rd makes the whole request invalid.
constexpr std::size_t max_messages = 32;

// Drops everything from the first '?', so "/status?x=1" routes like "/status".
std::string_view path_of(std::string_view target) {
  auto query = target.find('?');
  return query == std::string_view::npos ? target : target.substr(0, query);
}

// Compares without stopping at the first difference, so timing tells nothing about the token.
bool same_secret(std::string_view a, std::string_view b) {
  // Only the length can leak through timing; equal-length tokens are always compared in full.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Any differing byte leaves at least one bit set in diff, so the loop never needs to stop early.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Unset fields fall back to 200 and an empty body, so a forced status 502 alone answers 502 with
// no body.
Reply forced(const ForcedReply& f) { return Reply{f.status.value_or(200), f.body.value_or("")}; }

// Either field alone is enough to replace the normal reply.
bool is_forced(const ForcedReply& f) { return f.status.has_value() || f.body.has_value(); }

// Every validation failure returns this same body, whatever the exact fault was.
Reply invalid_chat() {
  return Reply{400, error_body("VALIDATION_FAILED",
                               "That message could not be sent. Start a new chat and try again.")};
}

}  // namespace

// ordered_json keeps "code" ahead of "message" in the output, and the replace handler substitutes
// invalid UTF-8 instead of throwing.
std::string error_body(const std::string& code, const std::string& message) {
  nlohmann::ordered_json body;
  body["error"]["code"] = code;
  body["error"]["message"] = message;
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Route route_of(const Request& request) {
  auto path = path_of(request.target);
  if (path == "/status") return Route::status;
  if (path == "/chat") return Route::chat;
  if (path == "/revoke") return Route::revoke;
  return Route::other;
}

// Route::other never gets faults; the return after the switch only covers values outside the enum.
bool faults_apply(const RouteSet& routes, Route route) {
  switch (route) {
    case Route::status:
      return routes.status;
    case Route::chat:
      return routes.chat;
    case Route::revoke:
      return routes.revoke;
    case Route::other:
      return false;
  }
  return false;
}

// The settings and the allowance are built once here, so later changes to the Config do not reach
// them.
Api::Api(const Config& config, std::int64_t start_wall_ms)
    : config_(config),
      settings_{config.model, config.pinned_state, config.wallet, config.chat_limit},
      start_wall_ms_(start_wall_ms),
      allowance_(config.chat_limit) {}

Reply Api::handle(const Request& request, std::uint64_t elapsed_ms) {
  const Route route = route_of(request);
  // Routing comes before authentication, so an unknown path without any token still gets 404.
  if (route == Route::other) return Reply{404, error_body("NOT_FOUND", "No such endpoint.")};

  auto auth = request.header("authorization");
  const std::string expected = "Bearer " + config_.status_token;
  // A worker launched without a token accepts nobody.
  if (config_.status_token.empty() || !auth || !same_secret(*auth, expected)) {
    return Reply{401, error_body("UNAUTHORIZED", "A valid bearer token is required.")};
  }

  // The method is checked only after the token, so a wrong method with a bad token gets 401, not
  // 405.
  const std::string_view wanted = route == Route::status ? "GET" : "POST";
  if (request.method != wanted) return Reply{405, error_body("METHOD_NOT_ALLOWED", "Method not allowed.")};

  switch (route) {
    case Route::status:
      // A forced reply skips the normal handler entirely, so a forced chat reply does not use up
      // the allowance.
      return is_forced(config_.status_reply) ? forced(config_.status_reply) : status(elapsed_ms);
    case Route::chat:
      return is_forced(config_.chat_reply) ? forced(config_.chat_reply) : chat(request, elapsed_ms);
    case Route::revoke:
      return is_forced(config_.revoke_reply) ? forced(config_.revoke_reply)
                                             : Reply{200, R"({"revoked":true})"};
    case Route::other:
      break;
  }
  // Reached only for values outside the enum, since Route::other already returned above.
  return Reply{404, error_body("NOT_FOUND", "No such endpoint.")};
}

Reply Api::status(std::uint64_t elapsed_ms) const {
  return Reply{200, status_at(settings_, elapsed_ms, start_wall_ms_)
                        .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
}

Reply Api::chat(const Request& request, std::uint64_t elapsed_ms) {
  // The strict parser also refuses a body with a duplicate key, as api_test checks.
  auto doc = json::parse_strict(request.body);
  if (!doc || !doc->is_object()) return invalid_chat();
  auto messages = doc->find("messages");
  // Empty arrays and arrays over max_messages are both refused before any message is looked at.
  if (messages == doc->end() || !messages->is_array() || messages->empty() ||
      messages->size() > max_messages) {
    return invalid_chat();
  }
  std::string last_user;
  for (const auto& m : *messages) {
    if (!m.is_object()) return invalid_chat();
    auto role = m.find("role");
    auto content = m.find("content");
    if (role == m.end() || content == m.end() || !role->is_string() || !content->is_string())
      return invalid_chat();
    const auto& r = role->get_ref<const std::string&>();
    const auto& c = content->get_ref<const std::string&>();
    // Only "user" and "assistant" are accepted, and they must match exactly, so "User" fails;
    // content must not be empty.
    if ((r != "user" && r != "assistant") || c.empty()) return invalid_chat();
    // Overwritten on each user turn, so it ends as the last user message wherever it sits in the
    // list.
    if (r == "user") last_user = c;
  }

  // The allowance is drawn only after validation succeeds, so refused conversations cost nothing;
  // it is given the current wall-clock milliseconds.
  auto remaining = allowance_.take(start_wall_ms_ + static_cast<std::int64_t>(elapsed_ms));
  // An empty result means the limit is used up.
  if (!remaining) {
    return Reply{429, error_body("WORKER_CHAT_LIMIT_REACHED",
                                 "Today's free messages are used up. It resets at midnight UTC.")};
  }
  nlohmann::ordered_json reply;
  // A conversation made only of assistant turns gets the fixed greeting instead of an echo.
  reply["output"] =
      last_user.empty() ? std::string("Hello from the stand-in worker.") : "You said: " + last_user;
  reply["remaining"] = *remaining;
  reply["limit"] = allowance_.limit();
  return Reply{200, reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
}

}  // namespace zelm::devworker
