/*
 * Parses the head of a loopback HTTP/1.1 request and builds reply bytes. A caller finds the end of
 * the head with find_head_end, parses the head without its final blank line with
 * parse_request_head, then uses content_length to learn how many body bytes follow. format_reply
 * writes the status line and headers through head_of, frames the body with chunk when asked, and
 * can pad the body with spaces up to a requested total size.
 */
#include "http_message.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

namespace zelm::devworker {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // Goes through unsigned char so that bytes above 0x7f are not passed to tolower as negative
  // values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Strips only spaces and tabs, the whitespace allowed around a header value.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Every reply is labelled JSON and closes the connection. A chunked reply carries
// Transfer-Encoding instead of Content-Length, so body_size is used only when the reply is not
// chunked.
std::string head_of(const Reply& reply, const ReplyShape& shape, std::size_t body_size) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
  head += "Content-Type: application/json\r\n";
  if (shape.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else {
    head += "Content-Length: " + std::to_string(body_size) + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  return head;
}

// Each piece gets its length in lowercase hex and a trailing CR LF, and the last piece may be
// shorter: "hello world" in fives gives 5, 5 and 1. The zero-size terminator is always appended,
// so an empty body yields just "0\r\n\r\n". chunk_size must be nonzero.
std::string chunk(std::string_view body, std::size_t chunk_size) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += chunk_size) {
    auto piece = body.substr(at, chunk_size);
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size;
    out += piece;
    out += "\r\n";
  }
  out += "0\r\n\r\n";
  return out;
}

}  // namespace

// Stored names are lower case, so lowering the name here makes the lookup match any case, for
// example "AUTHORIZATION".
std::optional<std::string> Request::header(std::string_view name) const {
  auto it = headers.find(lower(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::optional<std::size_t> find_head_end(std::string_view bytes) {
  auto at = bytes.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  // Returns the index just past the blank line, so bytes.substr(result) is the body and result
  // minus 4 is the head length that parse_request_head expects.
  return at + 4;
}

// The method is the text before the first space, the version is after the last space, and the
// target is everything between them. Blank lines are skipped, names are lowered and values
// trimmed. A line without a colon, a line with an empty name, or a repeated name in any case is
// refused.
std::expected<Request, std::string> parse_request_head(std::string_view head) {
  Request request;
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);

  auto first_space = line.find(' ');
  auto last_space = line.rfind(' ');
  // The request line needs two distinct spaces, so "GET /status" fails.
  if (first_space == std::string_view::npos || first_space == last_space) {
    return std::unexpected("malformed request line");
  }
  request.method = std::string(line.substr(0, first_space));
  request.target = std::string(line.substr(first_space + 1, last_space - first_space - 1));
  auto version = line.substr(last_space + 1);
  if (request.method.empty() || request.target.empty() || !version.starts_with("HTTP/1.")) {
    return std::unexpected("malformed request line");
  }

  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view header = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    if (header.empty()) continue;
    auto colon = header.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::unexpected("malformed header line");
    auto name = lower(header.substr(0, colon));
    if (request.headers.contains(name)) return std::unexpected("header given twice: " + name);
    request.headers.emplace(std::move(name), std::string(trim(header.substr(colon + 1))));
  }
  return request;
}

std::expected<std::size_t, std::string> content_length(const Request& request) {
  auto value = request.header("content-length");
  // An absent header counts as zero. A present one must be all digits, and an overflow is also
  // reported as malformed.
  if (!value) return 0;
  std::size_t n = 0;
  auto* end = value->data() + value->size();
  auto [ptr, ec] = std::from_chars(value->data(), end, n);
  if (value->empty() || ec != std::errc{} || ptr != end) return std::unexpected("malformed Content-Length");
  return n;
}

const char* reason_phrase(unsigned status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Content Too Large";
    case 418:
      return "I'm a teapot";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      // Any other code gets a generic phrase, so every status from 100 to 999 still forms a valid
      // status line.
      return "Status";
  }
}

std::string format_reply(const Reply& reply, const ReplyShape& shape) {
  std::string body = reply.body;
  if (shape.total_bytes > 0) {
    // The head grows with the Content-Length digits, so settle the padding in a few rounds.
    const std::size_t natural = body.size();
    // Padding can push Content-Length across a digit boundary. With a 2-byte body and total 100,
    // the head is 89 bytes, so 9 spaces are added; that makes the body 11 bytes, the head grows to
    // 90 and the total reaches 101. The next round trims one space, giving 100. Chunked replies
    // are only padded upward. Four rounds bound the loop.
    for (int round = 0; round < 4; ++round) {
      std::size_t now = head_of(reply, shape, body.size()).size() +
                        (shape.chunked ? chunk(body, shape.chunk_size).size() : body.size());
      if (now < shape.total_bytes) {
        body.append(shape.total_bytes - now, ' ');
      } else if (!shape.chunked && now > shape.total_bytes && body.size() > natural) {
        // Trims only padding that was added, never the original body.
        body.resize(body.size() - std::min(now - shape.total_bytes, body.size() - natural));
      } else {
        break;
      }
    }
  }
  std::string out = head_of(reply, shape, body.size());
  out += shape.chunked ? chunk(body, shape.chunk_size) : body;
  return out;
}

}  // namespace zelm::devworker
