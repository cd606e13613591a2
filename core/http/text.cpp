/*
 * Reads UTF-8 for white space tests, trimming, splitting, counting, control checks, validation and
 * quoting. All of these share next_code_point, which decodes one code point and advances the
 * index. A bad byte gives `invalid` and moves on by exactly one byte, so every loop makes
 * progress.
 */
#include "http/text.hpp"

#include <cstdint>
#include <cstdio>

namespace zelm::http {
namespace {

// Above U+10FFFF, so no decoded character equals it, and is_white_space answers false for it.
constexpr char32_t invalid = 0xFFFFFFFF;

// Decodes one code point at `i` and advances `i`; an invalid sequence gives
// `invalid` and advances by one byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t need = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // Lead bytes C0 and C1 are refused outright. For E0 and F0 the second byte's lower bound rises,
  // and for ED and F4 its upper bound falls, ruling out overlong forms, surrogates and values
  // above U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return invalid;
  }
  for (std::size_t n = 1; n <= need; ++n) {
    // A sequence cut short by the end of the text is invalid; only its lead byte is consumed.
    if (i + n >= s.size()) {
      ++i;
      return invalid;
    }
    const auto c = static_cast<unsigned char>(s[i + n]);
    if (c < (n == 1 ? lo : 0x80) || c > (n == 1 ? hi : 0xBF)) {
      ++i;
      return invalid;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += need + 1;
  return cp;
}

}  // namespace

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// `begin` is where the first non-space code point starts, and `end` is the byte after the last
// one; empty or all-space text gives an empty view.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    if (!is_white_space(next_code_point(text, i))) {
      if (!seen) begin = at;
      seen = true;
      end = i;
    }
  }
  return seen ? text.substr(begin, end - begin) : std::string_view();
}

// A field closes at the first white space after it, and a field still open at the end is taken to
// the end of the text.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  bool in_field = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const bool space = is_white_space(next_code_point(text, i));
    if (space && in_field) {
      fields.push_back(text.substr(start, at - start));
      in_field = false;
    } else if (!space && !in_field) {
      start = at;
      in_field = true;
    }
  }
  if (in_field) fields.push_back(text.substr(start));
  return fields;
}

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) next_code_point(text, i);
  return count;
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_code_point(text, i);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (next_code_point(text, i) == invalid) return false;
  }
  return true;
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const char32_t c = next_code_point(text, i);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c == invalid || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
          // Control characters, and stray bytes of invalid UTF-8, as hex.
          const unsigned value =
              c == invalid ? static_cast<unsigned char>(text[at]) : static_cast<unsigned>(c);
          char buf[16];
          std::snprintf(buf, sizeof buf, c == invalid ? "\\x%02x" : "\\u{%x}", value);
          out += buf;
        } else {
          // Any other code point is copied as its original bytes.
          out.append(text.substr(at, i - at));
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace zelm::http
