#pragma once

// The server side of the worker's loopback HTTP/1.1: reading a request head
// and forming the reply bytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zelm::devworker {

inline constexpr std::size_t max_head_bytes = std::size_t{16} * 1024;
inline constexpr std::size_t max_body_bytes = std::size_t{1024} * 1024;

struct Request {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  unsigned status = 200;
  std::string body;
};

// Where the head ends (the index just past CR LF CR LF), if it has arrived.
[[nodiscard]] std::optional<std::size_t> find_head_end(std::string_view bytes);

// Parses "METHOD target HTTP/1.x" and the header lines (without the final CR LF CR LF).
[[nodiscard]] std::expected<Request, std::string> parse_request_head(std::string_view head);

// The Content-Length of a request: 0 when absent, an error when malformed.
[[nodiscard]] std::expected<std::size_t, std::string> content_length(const Request& request);

[[nodiscard]] const char* reason_phrase(unsigned status);

struct ReplyShape {
  bool chunked = false;
  std::size_t chunk_size = 16;
  // Pads the body with spaces (valid after JSON) so the whole reply has at
  // least this many bytes; exactly this many for a reply that is not chunked.
  std::size_t total_bytes = 0;
};

[[nodiscard]] std::string format_reply(const Reply& reply, const ReplyShape& shape);

}  // namespace zelm::devworker
