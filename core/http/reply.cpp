/*
 * Builds the request head sent to a worker, turns exchange failures into the caller's wording, and
 * splits a whole reply into status code and body. parse_reply finds the blank line that ends the
 * head and takes the second white-space field of the status line as the code. It checks that code
 * as a number only when the request asks, and decodes the body as chunked only when both the
 * request and a Transfer-Encoding head line call for it. describe builds a message from the
 * caller's FailureTexts, and describe_plainly fills those texts from a single name.
 */
#include <cstddef>
#include <string_view>

#include "http/http.hpp"
#include "json/json.hpp"
#include "text/text.hpp"

namespace zelm::http {
namespace {

constexpr std::string_view crlf = "\r\n";

// Head lines are split at LF, so a line ending in CR LF still carries its CR; it is dropped here,
// and a line without one is returned as is.
std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Lowers only A to Z and leaves every other byte, non-ASCII included, as it is, so header matching
// does not depend on the locale.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `text` is lowered before comparing; `lower` must already be lower case, or it can never
// match.
bool starts_with_lower(std::string_view text, std::string_view lower) {
  if (text.size() < lower.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i)
    if (ascii_lower(text[i]) != lower[i]) return false;
  return true;
}

// Any head line that, in ASCII lower case, starts with "transfer-encoding:"
// and mentions "chunked" anywhere marks the body as chunked.
bool is_chunked(std::string_view head) {
  constexpr std::string_view name = "transfer-encoding:";
  constexpr std::string_view chunked = "chunked";
  // Walks the head one LF-ended line at a time, the status line included; e.g. "Transfer-Encoding:
  // gzip, chunked" matches, while "X-Transfer-Encoding: chunked" fails the name prefix test.
  while (true) {
    const auto lf = head.find('\n');
    const std::string_view line = strip_cr(head.substr(0, lf));
    if (starts_with_lower(line, name)) {
      // The search starts after the colon and stops once fewer than seven bytes remain, so
      // "chunked" is found anywhere in the value, including inside a longer word.
      for (std::size_t i = name.size(); i + chunked.size() <= line.size(); ++i)
        if (starts_with_lower(line.substr(i), chunked)) return true;
    }
    // The last line has no LF and has already been checked, so the walk ends here.
    if (lf == std::string_view::npos) return false;
    head.remove_prefix(lf + 1);
  }
}

// An unsigned 64-bit hexadecimal number with one optional leading "+".
std::optional<std::uint64_t> parse_hex_u64(std::string_view text) {
  // Only one "+" is dropped; a second reaches the digit loop and is refused, so "++1" fails.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // If any of the top four bits are set, shifting by four would lose them; sixteen "f" digits
    // pass, but "10000000000000000" holds 0x1000000000000000 before its last digit and is refused.
    if (value > (UINT64_MAX >> 4)) return std::nullopt;
    value = (value << 4) | digit;
  }
  return value;
}

}  // namespace

std::string request_head(const Request& request) {
  std::string head;
  head.append(request.method).append(" ").append(request.path).append(" HTTP/1.1\r\n");
  head += "Host: 127.0.0.1:" + std::to_string(request.port) + "\r\n";
  head += "Authorization: Bearer ";
  head += request.token;
  head += "\r\n";
  if (request.content_type) head.append("Content-Type: ").append(*request.content_type).append("\r\n");
  if (request.body) head += "Content-Length: " + std::to_string(request.body->size()) + "\r\n";
  head += "Connection: close\r\nAccept: application/json\r\n\r\n";
  return head;
}

std::string describe(const Failure& failure, const FailureTexts& texts, std::uint16_t port) {
  const std::string endpoint =
      texts.endpoint.empty() ? "127.0.0.1:" + std::to_string(port) : std::string(texts.endpoint);
  const std::string& detail = failure.detail;
  switch (failure.kind) {
    case FailureKind::resolve:
      return "cannot resolve " + endpoint + ": " + detail;
    case FailureKind::unresolved:
      return endpoint + " did not resolve";
    case FailureKind::connect:
      return std::string(texts.connect_failed) + (texts.connect_names_error ? detail : std::string());
    case FailureKind::read_timeout:
      return std::string(texts.name) + " read timeout not set: " + detail;
    case FailureKind::write_timeout:
      return std::string(texts.name) + " write timeout not set: " + detail;
    case FailureKind::send:
      return std::string(texts.request_failed) + detail;
    case FailureKind::read:
      return std::string(texts.read_failed) + detail;
    case FailureKind::malformed:
      return std::string(texts.malformed) + detail;
    case FailureKind::too_large:
      return std::string(texts.too_large);
    case FailureKind::no_terminator:
      return std::string(texts.no_terminator);
    case FailureKind::no_status_code:
      return std::string(texts.no_status_code);
  }
  // Reached only for a kind value outside the listed enumerators; the detail alone is then the
  // text.
  return detail;
}

// The strings are locals that outlive the describe call, since FailureTexts holds only views into
// them; malformed is left empty so the decoder's detail stands alone.
std::string describe_plainly(const Failure& failure, std::string_view name, std::uint16_t port) {
  const std::string n(name);
  const std::string connect_failed = n + " connect failed: ";
  const std::string request_failed = n + " request failed: ";
  const std::string read_failed = n + " read failed: ";
  const std::string too_large = n + " response exceeded 64 KiB";
  const std::string no_terminator = n + " response has no header terminator";
  const std::string no_status_code = n + " response has no status code";
  return describe(failure,
                  {.name = name,
                   .endpoint = "",
                   .connect_failed = connect_failed,
                   .request_failed = request_failed,
                   .read_failed = read_failed,
                   .malformed = "",
                   .too_large = too_large,
                   .no_terminator = no_terminator,
                   .no_status_code = no_status_code},
                  port);
}

// The value is checked against 65535 after each digit, so a long digit string stops early instead
// of wrapping; "0200" gives 200, and "-0" is refused at its "-".
std::optional<std::uint16_t> parse_status_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Each round reads one size line up to CR LF, drops any ";extension" and the white space around
// it, parses the size as hex and copies that many bytes. A size of zero returns what has been
// gathered so far.
std::expected<std::string, std::string> decode_chunked(std::string_view rest) {
  std::string out;
  while (true) {
    // Fewer than two bytes cannot hold a CR LF, so a lone "0" fails here instead of ending the
    // body.
    if (rest.size() < 2) return std::unexpected(std::string("chunked body has no size line"));
    const auto end = rest.find(crlf);
    if (end == std::string_view::npos) return std::unexpected(std::string("chunked body has no size line"));
    std::string_view line = rest.substr(0, end);
    if (!text::is_valid_utf8(line)) return std::unexpected(std::string("chunk size line is not ASCII"));
    // e.g. " 3 ;x" becomes " 3 " and then "3".
    line = text::trim_white_space(line.substr(0, line.find(';')));
    const auto size = parse_hex_u64(line);
    if (!size) return std::unexpected("invalid chunk size " + text::quote(line, text::Escape::controls));
    if (*size == 0) return out;  // trailers and anything after are ignored
    rest.remove_prefix(end + 2);
    // The 64-bit size is compared before any cast to size_t, so a huge size reports truncation
    // rather than wrapping.
    if (rest.size() < *size) return std::unexpected(std::string("chunked body is truncated"));
    out.append(rest.substr(0, static_cast<std::size_t>(*size)));
    rest.remove_prefix(static_cast<std::size_t>(*size));
    // e.g. "1\r\nxy" copies "x" and then fails here with one byte left; "5\r\nhello0\r\n" skips no
    // CR LF and reads "0" as the next size.
    if (rest.size() < 2) return std::unexpected(std::string("chunked body has no size line"));
    // The CR LF after chunk data is tolerated when missing.
    if (rest.starts_with(crlf)) rest.remove_prefix(2);
  }
}

std::expected<Reply, Failure> parse_reply(const Request& request, std::string_view bytes) {
  // A head whose lines use only LF has no CR LF CR LF and fails here.
  const auto terminator = bytes.find("\r\n\r\n");
  if (terminator == std::string_view::npos) return std::unexpected(Failure{FailureKind::no_terminator, {}});
  // The head is converted lossily before splitting, so bad bytes become replacement characters;
  // the body stays raw bytes.
  const std::string head = text::to_utf8_lossy(bytes.substr(0, terminator));
  const std::string_view body = bytes.substr(terminator + 4);

  const std::string_view status_line = strip_cr(std::string_view(head).substr(0, head.find('\n')));
  const auto fields = text::split_white_space(status_line);
  // Fails when the status line has fewer than two fields (e.g. "HTTP/1.1 " gives one), or when the
  // request asks for a number and the second field is not one.
  if (fields.size() < 2 || (request.numeric_status && !parse_status_number(fields[1]))) {
    return std::unexpected(Failure{FailureKind::no_status_code, {}});
  }
  // The code is kept as sent: "+200" passes the numeric check but stays "+200".
  Reply reply{std::string(fields[1]), {}};

  // Both the request flag and the head line are needed; otherwise the body is kept verbatim, and
  // any Content-Length is ignored.
  if (request.chunked && is_chunked(head)) {
    auto decoded = decode_chunked(body);
    if (!decoded) return std::unexpected(Failure{FailureKind::malformed, std::move(decoded.error())});
    reply.body = std::move(*decoded);
  } else {
    reply.body = std::string(body);
  }
  return reply;
}

}  // namespace zelm::http
