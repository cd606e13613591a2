/*
 * Sends a conversation to the worker's chat endpoint and turns the answer into a result or a
 * ChatError. Messages are validated and encoded, then posted through http::exchange. A 200 body
 * must parse as output/remaining/limit. Any other status goes to error_from_reply, which mixes the
 * worker's vetted code and message with per-status defaults. chat_with chooses between posting and
 * failing from the supervisor's lifecycle snapshot, and may use a caller-supplied post function
 * instead of post_chat.
 */
#include "chat/chat.hpp"

#include "chat/bodies_internal.hpp"

#include <algorithm>

#include <exception>
#include <variant>

#include "error/try.hpp"
#include "text/text.hpp"

namespace zelm::chat {
namespace {

// These texts are passed to http::describe when the exchange itself fails, before any status is
// read.
constexpr http::FailureTexts failure_texts{
    .name = "chat",
    .endpoint = "the worker endpoint",
    .connect_failed = "The worker is not reachable. Restart it and try again.",
    .connect_names_error = false,
    .request_failed = "the chat request could not be sent: ",
    .read_failed = "the chat reply could not be read: ",
    .malformed = "the chat reply is malformed: ",
    .too_large = "the chat reply exceeded 64 KiB",
    .no_terminator = "the chat reply has no header terminator",
    .no_status_code = "the chat reply has no status code"};

constexpr const char* empty_message = "Type a message before sending.";
constexpr const char* bad_role_message = "That message could not be sent. Start a new chat and try again.";
constexpr const char* generic_failure = "The reply failed. Try again in a moment.";

struct OwnCode {
  ChatFailure failure;
  std::string_view code;
};
// This table maps both ways: code_of uses it from kind to code, and kind_of_code uses it from code
// to kind.
constexpr OwnCode own_codes[] = {{ChatFailure::invalid, "WORKER_CHAT_INVALID"},
                                 {ChatFailure::no_session, "NO_SESSION"},
                                 {ChatFailure::unavailable, "WORKER_CHAT_UNAVAILABLE"},
                                 {ChatFailure::failed, "CHAT_FAILED"}};

ChatError failed(std::string message) { return {ChatFailure::failed, std::move(message)}; }

// One kind per code: a relayed code that is one of the chat's own becomes that kind.
ChatErrorKind kind_of_code(std::string code) {
  // A relayed "NO_SESSION", for example, becomes ChatFailure::no_session rather than Relayed, so
  // code_of gives back the same string either way.
  for (const auto& own : own_codes) {
    if (own.code == code) return own.failure;
  }
  return Relayed{std::move(code)};
}

// A worker code counts when it is 1 to 64 of A-Z, 0-9 and "_".
bool is_valid_code(const std::string& code) {
  // For example, "LIMIT_2" passes, while "limit" fails because it is lowercase and a 65-character
  // code fails because it is too long.
  if (code.empty() || code.size() > 64) return false;
  for (const char c : code) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// A worker message counts, trimmed, when it is 1 to 300 code points with no
// control character.
std::optional<std::string> vetted_message(const std::optional<std::string>& message) {
  if (!message) return std::nullopt;
  // Trimming happens before counting, so "  hi " becomes "hi", and a message of only white space
  // becomes empty and is dropped.
  const std::string_view trimmed = text::trim_white_space(*message);
  if (trimmed.empty() || text::code_point_count(trimmed) > 300 || text::has_control_character(trimmed)) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

struct Default {
  const char* code;
  const char* message;
};

// The defaults per worker status; nothing for statuses whose body is ignored.
std::optional<Default> default_for(std::uint16_t status) {
  // 413 shares the default for 400, and 502 shares the one for 500.
  switch (status) {
    case 400:
    case 413:
      return Default{"VALIDATION_FAILED", "That message could not be sent. Start a new chat and try again."};
    case 401:
    case 403:
      return Default{"UNAUTHORIZED", "This worker's session is not valid. Restart the worker and try again."};
    case 429:
      return Default{"WORKER_CHAT_LIMIT_REACHED",
                     "Today's free messages are used up. It resets at midnight UTC."};
    case 500:
    case 502:
      return Default{"CHAT_FAILED", generic_failure};
    case 503:
      return Default{"WORKER_CHAT_UNAVAILABLE",
                     "No worker is available to answer right now. Try again in a moment."};
    case 504:
      return Default{"STAGE_TIMEOUT", "The reply took too long. Try again in a moment."};
    // Any other status, such as 404, has no default, and its body is not read.
    default:
      return std::nullopt;
  }
}

// There are three outcomes. An outer nothing means the key holds a non-string, which invalidates
// the whole envelope. An empty inner value means the key is missing or null. Otherwise the string
// is returned.
std::optional<std::optional<std::string>> optional_string(const json::Value& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::nullopt;
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

std::string_view code_of(const ChatErrorKind& kind) {
  if (const auto* relayed = std::get_if<Relayed>(&kind)) return relayed->code;
  const ChatFailure failure = std::get<ChatFailure>(kind);
  for (const auto& own : own_codes) {
    if (own.failure == failure) return own.code;
  }
  // Reached only for a ChatFailure that own_codes does not list.
  return "CHAT_FAILED";
}

std::expected<void, ChatError> validate_messages(std::span<const WorkerChatMessage> messages) {
  // An empty list gets the same text as an empty message.
  if (messages.empty()) return std::unexpected(ChatError{ChatFailure::invalid, empty_message});
  if (messages.size() > max_messages) {
    return std::unexpected(
        ChatError{ChatFailure::invalid, "That conversation is too long. Start a new chat."});
  }
  for (const auto& m : messages) {
    if (m.role != "user" && m.role != "assistant")
      return std::unexpected(ChatError{ChatFailure::invalid, bad_role_message});
    // Length is counted in code points, not bytes, for both the empty check and the
    // max_content_code_points limit.
    const std::size_t length = text::code_point_count(m.content);
    if (length == 0) return std::unexpected(ChatError{ChatFailure::invalid, empty_message});
    if (length > max_content_code_points) {
      return std::unexpected(
          ChatError{ChatFailure::invalid, "That message is too long. Start a new chat and try again."});
    }
  }
  return {};
}

std::expected<std::vector<WorkerChatMessage>, std::string> messages_from_json(const json::Value& v) {
  if (!v.is_array()) return std::unexpected(std::string("expected an array of messages"));
  std::vector<WorkerChatMessage> out;
  out.reserve(v.size());
  // Stops at the first bad element and names its index, for example "message 2: missing field
  // `role`". Both keys are checked before either is read.
  for (std::size_t i = 0; i < v.size(); ++i) {
    const json::Value& m = v[i];
    const std::string at = "message " + std::to_string(i);
    if (!m.is_object()) return std::unexpected(at + " is not an object");
    for (const char* key : {"role", "content"}) {
      const auto it = m.find(key);
      if (it == m.end()) return std::unexpected(at + ": missing field `" + key + "`");
      if (!it->is_string()) return std::unexpected(at + ": `" + key + "` must be a string");
    }
    // Fields other than role and content are ignored.
    out.push_back({m["role"].get<std::string>(), m["content"].get<std::string>()});
  }
  return out;
}

std::expected<std::string, ChatError> encode_request(std::span<const WorkerChatMessage> messages) {
  // Any exception from building or dumping becomes a failed ChatError instead of leaving the
  // function.
  try {
    json::Ordered list = json::Ordered::array();
    for (const auto& m : messages) list.push_back(json::Ordered{{"role", m.role}, {"content", m.content}});
    return json::Ordered{{"messages", std::move(list)}}.dump();
  } catch (const std::exception& e) {
    return std::unexpected(failed(std::string("could not encode the chat request: ") + e.what()));
  }
}

std::optional<ErrorEnvelope> parse_error_envelope(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto error = parsed->find("error");
  if (error == parsed->end() || !error->is_object()) return std::nullopt;
  const auto code = optional_string(*error, "code");
  const auto message = optional_string(*error, "message");
  // One field of the wrong type discards the whole envelope, so the status defaults apply instead.
  if (!code || !message) return std::nullopt;
  return ErrorEnvelope{ErrorBody{*code, *message}};
}

std::optional<WorkerChatResult> parse_result(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto output = parsed->find("output");
  const auto remaining = parsed->find("remaining");
  const auto limit = parsed->find("limit");
  if (output == parsed->end() || remaining == parsed->end() || limit == parsed->end()) return std::nullopt;
  if (!output->is_string()) return std::nullopt;
  const auto r = json::as_u64(*remaining);
  const auto l = json::as_u64(*limit);
  // A limit of 0, or remaining above limit, is rejected. For example, remaining 3 with limit 20
  // passes, but remaining 21 with limit 20 does not.
  if (!r || !l || *l == 0 || *r > *l) return std::nullopt;
  return WorkerChatResult{output->get<std::string>(), *r, *l};
}

json::Ordered to_json(const WorkerChatResult& result) {
  return json::Ordered{{"output", result.output}, {"remaining", result.remaining}, {"limit", result.limit}};
}

ChatError error_from_reply(std::uint16_t status, std::string_view body) {
  const auto fallback = default_for(status);
  // A status without a default ends here with the generic text, and the body is never parsed.
  if (!fallback) return failed(generic_failure);  // the body is ignored

  std::optional<std::string> worker_code;
  std::optional<std::string> worker_message;
  if (const auto envelope = parse_error_envelope(body)) {
    // Code and message are vetted separately, so an invalid code falls back to the default while a
    // good message is still used.
    if (envelope->error.code && is_valid_code(*envelope->error.code)) worker_code = envelope->error.code;
    worker_message = vetted_message(envelope->error.message);
  }
  // A valid worker code wins over the status default. Because 503's default is
  // WORKER_CHAT_UNAVAILABLE, NO_SESSION can only come from the worker.
  std::string code = worker_code.value_or(fallback->code);
  std::string message;
  if (worker_message) {
    message = std::move(*worker_message);
  } else if (status == 503 && code == "NO_SESSION") {
    message = no_session_message;
  } else {
    message = fallback->message;
  }
  // For example, a 429 with no envelope yields WORKER_CHAT_LIMIT_REACHED. That code is not one of
  // the chat's own, so it becomes Relayed.
  return {kind_of_code(std::move(code)), std::move(message)};
}

http::Request chat_request(std::uint16_t port, std::string_view token, std::string_view body,
                           http::Timeout timeout) {
  return {.method = "POST",
          .path = "/chat",
          .port = port,
          .token = token,
          .content_type = "application/json",
          .body = body,
          .timeout = timeout,
          .connect_timeout = std::min<http::Timeout>(timeout, chat_connect_cap),
          .chunked = true,
          .numeric_status = true,
          .reset_ends_reply = true};
}

std::expected<WorkerChatResult, ChatError> post_chat(std::uint16_t port, std::string_view token,
                                                     std::span<const WorkerChatMessage> messages,
                                                     http::Timeout timeout) {
  // This check runs before validation, so a missing session is reported even for empty messages.
  if (port == 0 || token.empty())
    return std::unexpected(ChatError{ChatFailure::no_session, no_session_message});
  ZELM_TRY(validate_messages(messages));
  auto body = ZELM_TRY(encode_request(messages));

  auto reply = http::exchange(chat_request(port, token, body, timeout));
  if (!reply) return std::unexpected(failed(http::describe(reply.error(), failure_texts, port)));
  // The exchange has already checked that the code is a number.
  const std::uint16_t status = http::parse_status_number(reply->status_code).value_or(0);
  if (status != 200) return std::unexpected(error_from_reply(status, reply->body));
  auto result = parse_result(reply->body);
  if (!result) return std::unexpected(failed("the chat reply is invalid"));
  return std::move(*result);
}

std::expected<WorkerChatResult, ChatError> chat_with(std::span<const WorkerChatMessage> messages,
                                                     const SupervisorSnapshot& s, const ChatPost& post) {
  // Here validation comes first, so invalid messages are reported even when the worker is not
  // running.
  ZELM_TRY(validate_messages(messages));
  if (s.lifecycle == status::Lifecycle::running) {
    // A running worker that has no endpoint yet is reported the same way as one that is still
    // starting.
    if (!s.endpoint) return std::unexpected(ChatError{ChatFailure::unavailable, starting_message});
    const auto& [port, token] = *s.endpoint;
    if (port == 0 || token.empty())
      return std::unexpected(ChatError{ChatFailure::no_session, no_session_message});
    // When a post function is given, it replaces post_chat and receives no timeout.
    if (post) return post(port, token, messages);
    return post_chat(port, token, messages, chat_timeout);
  }
  if (s.lifecycle == status::Lifecycle::starting)
    return std::unexpected(ChatError{ChatFailure::unavailable, starting_message});
  // Every other lifecycle state is reported as having no session.
  return std::unexpected(ChatError{ChatFailure::no_session, no_session_message});
}

}  // namespace zelm::chat
