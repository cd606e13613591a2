#pragma once

// The headless server's decision on one request, before anything runs: a
// pure function of the request's route and headers, so that every rule can
// be shown in one table and fuzzed.
//
// The rules: exactly one Host header, and it names this server on loopback (so a page on
// another site that rebinds its name to 127.0.0.1 is refused); an Origin
// header, when present, is exactly the served origin; /api/ needs the token
// as a Bearer header and a JSON content type. The page's own files hold no
// secret and are served to anyone who passes the Host and Origin rules.
//
// No credential ever travels in a cookie: browsers scope cookies by host, not
// port, so every other service on 127.0.0.1 would receive it. The server sets
// none, and a call that carries the token only in a cookie is refused.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zelm::shell::http {

inline constexpr std::string_view invoke_path = "/api/invoke";

// What the checker reads of a request; absent headers are nullopt.
struct RequestView {
  std::string_view method = {};
  std::string_view path = {};                 // the URL path, without the query
  std::optional<std::string_view> host = {};  // the first Host header
  bool host_repeated = false;                 // more than one Host header
  std::optional<std::string_view> origin = {};
  std::optional<std::string_view> content_type = {};
  std::optional<std::string_view> authorization = {};
  std::optional<std::string_view> cookie = {};
};

enum class Action {
  reject,      // answer `status` with `reason`
  serve_page,  // look the path up in the page files
  invoke,      // run the call in the body
};

struct Decision {
  Action action = Action::reject;
  int status = 403;
  std::string_view reason;  // a one-line text for the answer's body; never the token
  bool operator==(const Decision&) const = default;
};

// The texts of the refusals.
inline constexpr std::string_view repeated_host_text = "The request has more than one Host header.";
inline constexpr std::string_view bad_host_text =
    "This server answers only to 127.0.0.1, localhost or [::1].";
inline constexpr std::string_view bad_origin_text = "Requests from other sites are refused.";
inline constexpr std::string_view no_credential_text = "The request carries no valid token.";
inline constexpr std::string_view cookie_credential_text =
    "A token in a cookie is refused; send it as \"Authorization: Bearer <token>\".";
inline constexpr std::string_view bad_content_type_text = "The request body must be application/json.";
inline constexpr std::string_view bad_method_text = "Method not allowed.";
inline constexpr std::string_view not_found_text = "Not found.";

[[nodiscard]] Decision check_request(const RequestView& request, std::string_view token, std::uint16_t port);

// Compares two texts in time that depends only on their lengths.
[[nodiscard]] bool same_secret(std::string_view given, std::string_view expected);

// Whether any cookie in a Cookie header holds `secret` as its value.
[[nodiscard]] bool cookie_holds(std::string_view cookie_header, std::string_view secret);

// Whether an Accept-Encoding header accepts Brotli ("br", not at q=0).
[[nodiscard]] bool accepts_brotli(std::string_view accept_encoding);

}  // namespace zelm::shell::http
