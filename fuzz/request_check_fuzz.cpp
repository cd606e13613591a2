// The headless server's request checks must never crash, must never let a
// call through without the exact token as a Bearer header (a cookie is never
// a credential), and must never put the token into an answer's text.
//
// Input: one byte saying which headers are present (its top bit: the Host
// header came twice), then the fields separated by line feeds: method, path, Host, Origin, Content-Type,
// Authorization, Cookie, Accept-Encoding.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/http/request_check.hpp"

namespace {

using namespace zelm::shell::http;

constexpr std::string_view token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::uint16_t port = 7420;

bool names_us(std::string_view host) {
  std::string lower(host);
  for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "127.0.0.1:7420" || lower == "localhost:7420" || lower == "[::1]:7420";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned present = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string_view> fields;
  while (fields.size() < 8) {
    const std::size_t nl = rest.find('\n');
    fields.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) {
      rest = {};
    } else {
      rest.remove_prefix(nl + 1);
    }
  }
  auto field = [&](std::size_t i) -> std::optional<std::string_view> {
    if (!(present & (1u << (i - 2)))) return std::nullopt;
    return fields[i];
  };
  const RequestView request{.method = fields[0],
                            .path = fields[1],
                            .host = field(2),
                            .host_repeated = (present & 0x80u) != 0,
                            .origin = field(3),
                            .content_type = field(4),
                            .authorization = field(5),
                            .cookie = field(6)};
  const Decision decision = check_request(request, token, port);
  if (!(decision == check_request(request, token, port))) std::abort();
  if (decision.reason.find(token) != std::string_view::npos) std::abort();
  const bool by_header =
      request.authorization && request.authorization->find(token) != std::string_view::npos;
  if (request.host_repeated && decision != Decision{Action::reject, 400, repeated_host_text}) std::abort();
  switch (decision.action) {
    case Action::invoke:
      if (decision.status != 200 || request.method != "POST" || request.path != invoke_path) std::abort();
      if (!request.host || !names_us(*request.host) || !by_header) std::abort();
      break;
    case Action::serve_page:
      if (decision.status != 200 || !request.host || !names_us(*request.host)) std::abort();
      if (request.method != "GET" && request.method != "HEAD") std::abort();
      if (request.path.starts_with("/api/")) std::abort();
      break;
    case Action::reject:
      if (decision.status < 400 || decision.status > 499 || decision.reason.empty()) std::abort();
      break;
  }
  // The same call with the token moved into a cookie is refused.
  if (decision.action == Action::invoke) {
    const std::string moved = "zelm_session=" + std::string(token);
    RequestView with_cookie = request;
    with_cookie.authorization = std::nullopt;
    with_cookie.cookie = moved;
    if (check_request(with_cookie, token, port) != Decision{Action::reject, 401, cookie_credential_text})
      std::abort();
  }
  if (request.cookie && cookie_holds(*request.cookie, token) &&
      request.cookie->find(token) == std::string_view::npos)
    std::abort();
  (void)accepts_brotli(fields[7]);
  return 0;
}
