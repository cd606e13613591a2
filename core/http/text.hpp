#pragma once

// Small text helpers for what the worker sends: Unicode white space, code
// point counts and quoting for failure texts. Inputs are UTF-8; invalid
// bytes count as one code point each and are never white space.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelm::http {

// The Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t c);

// Strips Unicode white space from both ends.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

// Splits at runs of Unicode white space; no empty fields.
[[nodiscard]] std::vector<std::string_view> split_white_space(std::string_view text);

[[nodiscard]] std::size_t code_point_count(std::string_view text);

// True when any code point is a control character (U+0000-U+001F,
// U+007F-U+009F).
[[nodiscard]] bool has_control_character(std::string_view text);

[[nodiscard]] bool is_valid_utf8(std::string_view text);

// The text in double quotes, with backslash escapes for quotes, backslashes
// and control characters, so that a failure text shows exactly what came in.
[[nodiscard]] std::string quote(std::string_view text);

}  // namespace zelm::http
