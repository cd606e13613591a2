#pragma once

// Chat with the network through the worker's own session: the messages and
// result records, the checks on a conversation, the POST /chat call, and its
// errors with codes and sentences the owner can act on (the bodies on the
// wire are in bodies_internal.hpp).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "http/http.hpp"
#include "json/json.hpp"
#include "status/lifecycle.hpp"

namespace zelm::chat {

struct WorkerChatMessage {
  std::string role;  // "user" or "assistant"
  std::string content;
  bool operator==(const WorkerChatMessage&) const = default;
};

struct WorkerChatResult {
  std::string output;
  std::uint64_t remaining = 0;
  std::uint64_t limit = 0;
  bool operator==(const WorkerChatResult&) const = default;
};

// The chat's own failures: "WORKER_CHAT_INVALID", "NO_SESSION", "WORKER_CHAT_UNAVAILABLE", "CHAT_FAILED".
enum class ChatFailure { invalid, no_session, unavailable, failed };
// A worker's error reply passed on with its code (the worker's own, or the default of its status) when that
// code is none of the chat's own.
struct Relayed {
  std::string code;
  bool operator==(const Relayed&) const = default;
};
using ChatErrorKind = std::variant<ChatFailure, Relayed>;
[[nodiscard]] std::string_view code_of(const ChatErrorKind& kind);
// The owner sees the message alone.
using ChatError = error::Error<ChatErrorKind>;

inline constexpr std::size_t max_messages = 32;
inline constexpr std::size_t max_content_code_points = 8000;
inline constexpr std::chrono::seconds chat_timeout{185};

// Texts shared by the chat's callers.
inline constexpr const char* no_session_message = "Start the worker first.";
inline constexpr const char* starting_message = "The worker is starting. Try again in a moment.";

[[nodiscard]] std::expected<void, ChatError> validate_messages(std::span<const WorkerChatMessage> messages);

// Reads the command's "messages" argument: an array of objects with string
// "role" and "content". The failure says what is wrong with the shape.
[[nodiscard]] std::expected<std::vector<WorkerChatMessage>, std::string> messages_from_json(
    const json::Value& v);

[[nodiscard]] json::Ordered to_json(const WorkerChatResult& result);

// POST /chat to the worker, with the chat's time-out rules.
[[nodiscard]] std::expected<WorkerChatResult, ChatError> post_chat(
    std::uint16_t port, std::string_view token, std::span<const WorkerChatMessage> messages,
    http::Timeout timeout);

// What the supervisor knows, copied out under its lock; the endpoint only
// once both the port and the token are known.
struct SupervisorSnapshot {
  status::Lifecycle lifecycle = status::Lifecycle::starting;
  std::optional<http::Endpoint> endpoint;
};

// The chat's connect time-out never exceeds this, whatever its read time-out.
inline constexpr std::chrono::seconds chat_connect_cap{5};

// The POST /chat request carrying `body`.
[[nodiscard]] http::Request chat_request(std::uint16_t port, std::string_view token, std::string_view body,
                                         http::Timeout timeout);

using ChatPost = std::function<std::expected<WorkerChatResult, ChatError>(
    std::uint16_t, std::string_view, std::span<const WorkerChatMessage>)>;

// Validates, then decides by the supervisor's state whether the chat goes to
// the worker (through `post`, by default post_chat with 185 seconds).
[[nodiscard]] std::expected<WorkerChatResult, ChatError> chat_with(
    std::span<const WorkerChatMessage> messages, const SupervisorSnapshot& snapshot,
    const ChatPost& post = {});

}  // namespace zelm::chat
