#include "shell/http/request_check.hpp"

#include <string>

namespace zelm::shell::http {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equal_ignoring_case(text.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The host part of a Host header that names this server, or nothing. Host
// names compare without case; the port must be ours, written plainly.
std::optional<std::string_view> served_host(std::string_view host, std::uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  if (host.size() <= suffix.size() || host.substr(host.size() - suffix.size()) != suffix) return std::nullopt;
  const std::string_view name = host.substr(0, host.size() - suffix.size());
  for (const std::string_view allowed : {"127.0.0.1", "localhost", "[::1]"})
    if (equal_ignoring_case(name, allowed)) return host;
  return std::nullopt;
}

bool has_bearer(const RequestView& request, std::string_view token) {
  if (!request.authorization) return false;
  const std::string_view value = trim(*request.authorization);
  return starts_with_ignoring_case(value, "Bearer ") && same_secret(trim(value.substr(7)), token);
}

// "application/json", with parameters (a charset) allowed after it.
bool is_json(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  std::string_view type = *content_type;
  type = trim(type.substr(0, type.find(';')));
  return equal_ignoring_case(type, "application/json");
}

Decision reject(int status, std::string_view reason) { return {Action::reject, status, reason}; }

}  // namespace

bool same_secret(std::string_view given, std::string_view expected) {
  // The length of the secret is not a secret (token.hpp fixes it).
  if (given.size() != expected.size() || expected.empty()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return diff == 0;
}

bool cookie_holds(std::string_view cookie_header, std::string_view secret) {
  bool found = false;
  // Every pair is compared, so the time spent does not tell which one held it.
  while (!cookie_header.empty()) {
    const std::size_t end = cookie_header.find(';');
    const std::string_view pair = cookie_header.substr(0, end);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && same_secret(trim(pair.substr(eq + 1)), secret)) found = true;
    if (end == std::string_view::npos) break;
    cookie_header.remove_prefix(end + 1);
  }
  return found;
}

bool accepts_brotli(std::string_view accept_encoding) {
  while (!accept_encoding.empty()) {
    const std::size_t end = accept_encoding.find(',');
    const std::string_view item = accept_encoding.substr(0, end);
    const std::size_t semicolon = item.find(';');
    if (equal_ignoring_case(trim(item.substr(0, semicolon)), "br")) {
      if (semicolon == std::string_view::npos) return true;
      // "q=0", "q=0.0", "q=0.000" refuse it; any other weight accepts it.
      const std::string_view q = trim(item.substr(semicolon + 1));
      if (!starts_with_ignoring_case(q, "q=")) return true;
      const std::string_view weight = q.substr(2);
      return weight.find_first_not_of("0.") != std::string_view::npos;
    }
    if (end == std::string_view::npos) break;
    accept_encoding.remove_prefix(end + 1);
  }
  return false;
}

Decision check_request(const RequestView& request, std::string_view token, std::uint16_t port) {
  // Servers and proxies that pick different copies would disagree on where
  // the request goes; the HTTP rules make it a bad request.
  if (request.host_repeated) return reject(400, repeated_host_text);
  const auto host = request.host ? served_host(*request.host, port) : std::nullopt;
  if (!host) return reject(403, bad_host_text);
  // The served origin is the one the browser used to reach us: "http://" and
  // the Host it sent, which names us.
  if (request.origin) {
    const std::string_view origin = *request.origin;
    if (!origin.starts_with("http://") || !equal_ignoring_case(origin.substr(7), *host))
      return reject(403, bad_origin_text);
  }
  if (request.path.starts_with("/api/")) {
    if (!has_bearer(request, token)) {
      // Said plainly, so that a client still using a cookie learns why.
      if (request.cookie && cookie_holds(*request.cookie, token)) return reject(401, cookie_credential_text);
      return reject(401, no_credential_text);
    }
    if (request.path != invoke_path) return reject(404, not_found_text);
    if (request.method != "POST") return reject(405, bad_method_text);
    if (!is_json(request.content_type)) return reject(415, bad_content_type_text);
    return {Action::invoke, 200, {}};
  }
  if (request.method != "GET" && request.method != "HEAD") return reject(405, bad_method_text);
  return {Action::serve_page, 200, {}};
}

}  // namespace zelm::shell::http
