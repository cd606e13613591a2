#pragma once

// The loopback exchange with a running worker: one new TCP connection to
// 127.0.0.1 per request, a fixed request text, the reply read until the
// worker closes the connection (at most 64 KiB), and a minimal parse of the
// reply into its status code and body.
//
// The worker API has three requests, each with its own time-out rules and
// failure texts: GET /status, POST /chat and POST /revoke. The status and
// chat operations interpret their replies in the status and chat modules;
// post_revoke lives here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zelm::http {

enum class Operation { status, chat, revoke };

inline constexpr std::size_t read_size = 4096;
// A reply (head and body together) of more bytes than this fails.
inline constexpr std::size_t max_reply_size = 65536;
// The chat's connect time-out never exceeds this, whatever its read time-out.
inline constexpr std::chrono::seconds chat_connect_cap{5};

using Timeout = std::chrono::nanoseconds;

struct Reply {
  std::string status_code;  // the second field of the status line, as sent
  std::string body;         // after chunked decoding where the reply is chunked
  bool operator==(const Reply&) const = default;
};

// The request head, ending with the empty line. `body_size` is only used
// for chat.
[[nodiscard]] std::string request_head(Operation op, std::uint16_t port, std::string_view token,
                                       std::size_t body_size = 0);

// Splits a whole reply into status code and body, undoing chunked transfer
// coding for status and chat. Failure texts are the operation's own.
[[nodiscard]] std::expected<Reply, std::string> parse_reply(Operation op, std::string_view bytes);

// Undoes chunked transfer coding; trailers after the last chunk are ignored.
[[nodiscard]] std::expected<std::string, std::string> decode_chunked(std::string_view body);

// A status code text as a number: decimal, 0 to 65535, one leading "+"
// allowed.
[[nodiscard]] std::optional<std::uint16_t> parse_status_number(std::string_view text);

// One whole exchange: connect, send the head (and, for chat, the body in a
// second write), read until the worker closes, parse. The time-out applies
// to every single connect, read and write (the chat's connect is capped at
// 5 seconds); the whole exchange ends, as a read or write failure timed out,
// once the connect time-out plus twice the time-out have passed. The caller
// has already refused port 0 and an empty token.
[[nodiscard]] std::expected<Reply, std::string> exchange(Operation op, std::uint16_t port,
                                                         std::string_view token, Timeout timeout,
                                                         std::string_view body = {});

inline constexpr std::chrono::seconds revoke_timeout{20};

// POST /revoke: succeeds only when the worker answers 200; any other answer
// becomes the failure text shown to the owner.
[[nodiscard]] std::expected<void, std::string> post_revoke(std::uint16_t port, std::string_view token,
                                                           Timeout timeout);

}  // namespace zelm::http
