#pragma once

// The loopback exchange with a running worker: one new TCP connection to 127.0.0.1 per request, the request
// as described by its caller, the reply read until the worker closes (at most 64 KiB), and a minimal parse.
//
// The exchange knows no caller: it answers a reply or a failure kind with the system's detail, and each
// caller words the failure for the owner through its own FailureTexts.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zelm::http {

inline constexpr std::size_t read_size = 4096;
// A reply (head and body together) of more bytes than this fails.
inline constexpr std::size_t max_reply_size = 65536;

using Timeout = std::chrono::nanoseconds;

// Where a running worker answers, and the bearer token it expects.
struct Endpoint {
  std::uint16_t port = 0;
  std::string token;
  bool operator==(const Endpoint&) const = default;
};

struct Request {
  std::string_view method{};  // "GET" or "POST"
  std::string_view path{};    // e.g. "/status"
  std::uint16_t port = 0;
  std::string_view token{};                        // sent as a bearer token
  std::optional<std::string_view> content_type{};  // sent when present
  std::optional<std::string_view> body{};          // absent: no Content-Length; sent after the head
  Timeout timeout{};                               // for every single write and read
  Timeout connect_timeout{};                       // for the connect
  bool chunked = false;                            // a chunked reply body is decoded (otherwise kept as sent)
  bool numeric_status = false;                     // a status code that is not a number counts as none
  bool reset_ends_reply = false;  // a reset after part of the reply has arrived ends it normally
};

struct Reply {
  std::string status_code;  // the second field of the status line, as sent
  std::string body;         // after chunked decoding where the request allows it
  bool operator==(const Reply&) const = default;
};

enum class FailureKind {
  resolve,         // the numeric address could not be resolved (detail: why)
  unresolved,      // it resolved to nothing
  connect,         // detail: the system's error
  read_timeout,    // the read time-out could not be set
  write_timeout,   // the write time-out could not be set
  send,            // detail: the system's error
  read,            // detail: the system's error
  too_large,       // more than max_reply_size bytes
  no_terminator,   // no empty line after the head
  no_status_code,  // the status line has no (numeric, where asked) code
  malformed,       // the chunked body is broken; detail: how
};

struct Failure {
  FailureKind kind;
  std::string detail;
  bool operator==(const Failure&) const = default;
};

// How a caller words each failure; see describe.
struct FailureTexts {
  std::string_view name;            // in "<name> read timeout not set: <detail>"
  std::string_view endpoint;        // in "cannot resolve <endpoint>: ..."; empty: "127.0.0.1:<port>"
  std::string_view connect_failed;  // followed by the detail when `connect_names_error`
  bool connect_names_error = true;
  std::string_view request_failed;  // each of these three followed by the detail
  std::string_view read_failed;
  std::string_view malformed;
  std::string_view too_large;  // these three alone
  std::string_view no_terminator;
  std::string_view no_status_code;
};

[[nodiscard]] std::string describe(const Failure& failure, const FailureTexts& texts, std::uint16_t port);
// The plain wording of an exchange named `name`: "<name> connect failed: <detail>", "<name> response
// exceeded 64 KiB" and so on.
[[nodiscard]] std::string describe_plainly(const Failure& failure, std::string_view name, std::uint16_t port);

// The request head, ending with the empty line.
[[nodiscard]] std::string request_head(const Request& request);

// Splits a whole reply into status code and body as the request's rules say.
[[nodiscard]] std::expected<Reply, Failure> parse_reply(const Request& request, std::string_view bytes);

// Undoes chunked transfer coding; trailers after the last chunk are ignored.
[[nodiscard]] std::expected<std::string, std::string> decode_chunked(std::string_view body);

// A status code text as a number: decimal, 0 to 65535, one leading "+" allowed.
[[nodiscard]] std::optional<std::uint16_t> parse_status_number(std::string_view text);

// A request whose one time-out covers the connect as well as each write and read.
[[nodiscard]] inline Request request_to(std::string_view method, std::string_view path, std::uint16_t port,
                                        std::string_view token, Timeout timeout) {
  return {.method = method,
          .path = path,
          .port = port,
          .token = token,
          .timeout = timeout,
          .connect_timeout = timeout};
}

// One whole exchange: connect, send the head (and the body in a second write), read until the worker
// closes, parse. Besides the time-out of each connect, write and read, the whole exchange ends (as a
// send or read failure timed out) once the connect time-out plus twice the time-out have passed. The
// caller has already refused port 0 and an empty token.
[[nodiscard]] std::expected<Reply, Failure> exchange(const Request& request);

}  // namespace zelm::http
