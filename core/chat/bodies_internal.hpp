#pragma once

// The chat's bodies on the wire: the request, the result and the worker's error envelope. For chat.cpp and
// its tests.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "chat/chat.hpp"

namespace zelm::chat {

// The worker's error reply: {"error": {"code": ..., "message": ...}}, both
// inner values optional (null or missing mean absent).
struct ErrorBody {
  std::optional<std::string> code;
  std::optional<std::string> message;
};
struct ErrorEnvelope {
  ErrorBody error;
};

// The error for a worker reply other than 200.
[[nodiscard]] ChatError error_from_reply(std::uint16_t status, std::string_view body);

// {"messages":[{"role":...,"content":...},...]} without white space.
[[nodiscard]] std::expected<std::string, ChatError> encode_request(
    std::span<const WorkerChatMessage> messages);

// Parses an error reply; nothing when it is not a well-formed envelope.
[[nodiscard]] std::optional<ErrorEnvelope> parse_error_envelope(std::string_view body);

// A 200 reply body; nothing when it is not a valid result.
[[nodiscard]] std::optional<WorkerChatResult> parse_result(std::string_view body);

}  // namespace zelm::chat
