/*
 * Makes the access token from the system's random source, checks a text against its shape, and
 * builds the loopback address that carries it.
 */
#include "shell/http/token.hpp"

#include "platform/sys.hpp"

namespace zelm::shell::http {

std::expected<std::string, std::string> make_token() {
  auto token = platform::sys::random_hex(token_bytes);
  if (!token) return std::unexpected(token.error().message());
  return std::move(*token);
}

bool is_token(std::string_view text) {
  // Exactly 64 characters, each a digit or a lower-case a to f: upper case, 63 or 65 characters
  // and the empty string are refused.
  return text.size() == token_digits && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string control_panel_url(std::uint16_t port, std::string_view token) {
  return "http://127.0.0.1:" + std::to_string(port) + "/?token=" + std::string(token);
}

}  // namespace zelm::shell::http
