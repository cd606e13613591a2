#pragma once

// The headless control panel's access token and address: the one definition
// of their shape, for the server, the address it prints and the URL file.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zelm::shell::http {

// 32 random bytes, written as 64 lower-case hexadecimal digits.
inline constexpr std::size_t token_bytes = 32;
inline constexpr std::size_t token_digits = 2 * token_bytes;

// A fresh token from the system's random source; the failure is its text.
[[nodiscard]] std::expected<std::string, std::string> make_token();
[[nodiscard]] bool is_token(std::string_view text);

// "http://127.0.0.1:<port>/?token=<token>": the page reads its token there.
[[nodiscard]] std::string control_panel_url(std::uint16_t port, std::string_view token);

}  // namespace zelm::shell::http
