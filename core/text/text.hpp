#pragma once

// Text: UTF-8 decoding and validation, lossy conversion, Unicode white space, code point counts and quoting.
//
// Inputs are bytes meant as UTF-8. Where a function walks code points, an invalid byte counts as one code
// point of its own and is never white space.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelm::text {

// The sequence at the front of a non-empty text. A valid one gives its code point and length; an invalid
// one gives `valid` false and the length of its maximal invalid subpart (at least 1), as the Unicode
// standard defines it for replacement.
struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 1;
  bool valid = true;
};
[[nodiscard]] Decoded decode(std::string_view text);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// Replaces every invalid UTF-8 sequence with U+FFFD (maximal subparts), so any bytes become displayable text.
[[nodiscard]] std::string to_utf8_lossy(std::string_view bytes);

// The Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t c);
// Strips Unicode white space from both ends.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);
// Splits at runs of Unicode white space; no empty fields.
[[nodiscard]] std::vector<std::string_view> split_white_space(std::string_view text);

[[nodiscard]] std::size_t code_point_count(std::string_view text);
// True when any code point is a control character (U+0000-U+001F, U+007F-U+009F).
[[nodiscard]] bool has_control_character(std::string_view text);

// Which code points `quote` writes as escapes besides quotes, backslashes and invalid bytes.
enum class Escape {
  // Control characters, as "\n", "\r", "\t" or "\u{hex}": failure texts about what a peer sent.
  controls,
  // Everything that would be invisible or move the text around in a message (control, format,
  // separators other than the space, private use, non-characters), and NUL as "\0": values an owner typed.
  invisible,
};

// The text in double quotes, with backslash escapes, so that a message shows exactly what came in; an
// invalid byte is written as "\x" and two hex digits.
[[nodiscard]] std::string quote(std::string_view text, Escape escape);

}  // namespace zelm::text
