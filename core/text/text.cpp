/*
 * Decodes UTF-8 and builds text helpers on that decoder. decode reads one code point and checks
 * the allowed range of its second byte. The validity check and the lossy copy call it directly and
 * skip ASCII quickly. Trimming, splitting, counting, control detection and quoting walk the text
 * through for_each_code_point, where each invalid byte is a one-byte step of its own. quote
 * escapes text for messages, using either the wider invisible table or only the control
 * characters.
 */
#include "text/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace zelm::text {
namespace {

// Characters that would be invisible or move the text around in a message.
bool invisible(char32_t c) {
  // Inclusive bounds; the table is searched linearly, so its order does not matter.
  struct Range {
    char32_t first;
    char32_t last;
  };
  static constexpr Range hidden[] = {
      {0x00, 0x1F},       {0x7F, 0xA0},       {0xAD, 0xAD},        {0x600, 0x605},     {0x61C, 0x61C},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},      {0x8E2, 0x8E2},     {0x1680, 0x1680},
      {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},    {0x205F, 0x2064},   {0x2066, 0x206F},
      {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // For example, 0x1FFFF & 0xFFFE gives 0xFFFE, so the last two code points of each plane match.
  if ((c & 0xFFFE) == 0xFFFE) return true;  // U+xxFFFE and U+xxFFFF in every plane
  return std::any_of(std::begin(hidden), std::end(hidden),
                     [c](const Range& r) { return c >= r.first && c <= r.last; });
}

// C0 controls, DEL and C1 controls.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Lowercase digits with no leading zeros; the do-while makes 0 give "0", and 0x2028 gives "2028".
std::string hex(std::uint32_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[n % 16]);
    n /= 16;
  } while (n != 0);
  return out;
}

// Calls `f(decoded, offset)` for each code point, an invalid byte counting as one.
template <class F>
void for_each_code_point(std::string_view s, F&& f) {
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = decode(s.substr(i));
    // decode may report several bytes for a broken sequence: E2 82 41 gives length 2. Forcing 1
    // makes 82 its own invalid step and lets 41 decode as 'A'.
    if (!d.valid) d.length = 1;
    f(d, i);
    i += d.length;
  }
}

}  // namespace

Decoded decode(std::string_view s) {
  // s must be non-empty; every caller passes text from a position inside the string.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // C0, C1 and F5..FF are never lead bytes, because they would give overlong forms or values above
  // U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // lo and hi narrow only the second byte; later continuation bytes always take 80..BF.
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {0, 1, false};
  }
  std::size_t n = 1;
  // Stopping at s.size() makes a sequence cut off by the end of the text invalid.
  for (; n <= need && n < s.size(); ++n) {
    const auto c = static_cast<unsigned char>(s[n]);
    if (c < (n == 1 ? lo : 0x80) || c > (n == 1 ? hi : 0xBF)) break;
    cp = (cp << 6) | (c & 0x3F);
  }
  // E2 82 AC: cp = 2, then (2<<6)|0x02 = 0x82, then (0x82<<6)|0x2C = 0x20AC, length 3.
  if (n == need + 1) return {cp, n, true};
  // n counts the lead byte and the continuation bytes accepted before the failure.
  return {0, n, false};
}

bool is_valid_utf8(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII, 32 then 8 bytes at a time: most worker output is plain text.
    while (i + 32 <= n) {
      std::uint64_t w[4];
      std::memcpy(w, text.data() + i, 32);
      // A high bit anywhere in the 32 bytes drops to the 8-byte loop and then to the byte-by-byte
      // decode below.
      if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) break;
      i += 32;
    }
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = decode(text.substr(i));
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Valid runs are copied in one piece. Each invalid piece, as long as decode reports it, becomes
  // a single U+FFFD: "a" E2 82 "b" gives "a", U+FFFD, "b".
  std::size_t kept = 0;  // start of the valid run not yet copied
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = decode(bytes.substr(i));
    if (!d.valid) {
      out.append(bytes.substr(kept, i - kept));
      out.append("\xEF\xBF\xBD");
      kept = i + d.length;
    }
    i += d.length;
  }
  out.append(bytes.substr(kept));
  return out;
}

// The 25 code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen = false;
  // An invalid byte is never white space, so it is kept inside the trimmed text.
  for_each_code_point(text, [&](const Decoded& d, std::size_t at) {
    if (d.valid && is_white_space(d.code_point)) return;
    if (!seen) begin = at;
    seen = true;
    end = at + d.length;
  });
  // Empty text, or text that is only white space, gives an empty view.
  return seen ? text.substr(begin, end - begin) : std::string_view();
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  bool in_field = false;
  // Fields are maximal runs of non-space code points, so runs of spaces never produce empty
  // fields.
  for_each_code_point(text, [&](const Decoded& d, std::size_t at) {
    const bool space = d.valid && is_white_space(d.code_point);
    if (space && in_field) {
      fields.push_back(text.substr(start, at - start));
      in_field = false;
    } else if (!space && !in_field) {
      start = at;
      in_field = true;
    }
  });
  if (in_field) fields.push_back(text.substr(start));
  return fields;
}

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  for_each_code_point(text, [&](const Decoded&, std::size_t) { ++count; });
  return count;
}

bool has_control_character(std::string_view text) {
  bool found = false;
  // Invalid bytes are never counted as control characters.
  for_each_code_point(
      text, [&](const Decoded& d, std::size_t) { found = found || (d.valid && is_control(d.code_point)); });
  return found;
}

std::string quote(std::string_view text, Escape escape) {
  std::string out = "\"";
  for_each_code_point(text, [&](const Decoded& d, std::size_t at) {
    if (!d.valid) {
      // Not text at all: show the byte itself (always 80..ff).
      out += "\\x" + hex(static_cast<unsigned char>(text[at]));
      return;
    }
    switch (d.code_point) {
      case U'"':
        out += "\\\"";
        return;
      case U'\\':
        out += "\\\\";
        return;
      case U'\n':
        out += "\\n";
        return;
      case U'\r':
        out += "\\r";
        return;
      case U'\t':
        out += "\\t";
        return;
      case U'\0':
        if (escape == Escape::invisible) {
          out += "\\0";
          return;
        }
        break;
      default:
        break;
    }
    const bool hidden = escape == Escape::invisible ? invisible(d.code_point) : is_control(d.code_point);
    if (hidden) {
      out += "\\u{" + hex(static_cast<std::uint32_t>(d.code_point)) + "}";
    } else {
      // Visible characters keep their original bytes.
      out.append(text.substr(at, d.length));
    }
  });
  out += '"';
  return out;
}

}  // namespace zelm::text
