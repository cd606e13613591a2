/*
 * Checks that worker output is well-formed UTF-8 and trims white space from both ends of a line by
 * code point. Both functions rely on decode_at, which decodes one sequence and rejects overlong
 * forms, surrogates and values above U+10FFFF. The validator skips runs of ASCII a word at a time.
 */
#include "supervisor/text.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace zelm::supervisor {
namespace {

struct CodePoint {
  char32_t value;
  std::size_t length;
};

// Decodes the well-formed sequence starting at `pos`, if there is one.
std::optional<CodePoint> decode_at(std::string_view s, std::size_t pos) {
  // The caller must pass pos < s.size(); left then counts the bytes from pos to the end.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const std::size_t left = s.size() - pos;
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return CodePoint{b0, 1};
  const auto cont = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong forms. For
  // example, C3 A9 gives (0x03 << 6) | 0x29 = U+00E9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !cont(pos + 1)) return std::nullopt;
    return CodePoint{static_cast<char32_t>(((b0 & 0x1F) << 6) | (byte(pos + 1) & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3 || !cont(pos + 1) || !cont(pos + 2)) return std::nullopt;
    const unsigned char b1 = byte(pos + 1);
    if (b0 == 0xE0 && b1 < 0xA0) return std::nullopt;   // overlong
    if (b0 == 0xED && b1 >= 0xA0) return std::nullopt;  // surrogate
    return CodePoint{static_cast<char32_t>(((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (byte(pos + 2) & 0x3F)),
                     3};
  }
  // Bytes 0xF5 to 0xFF, and stray continuation bytes, never start a sequence and fall through to
  // the rejection.
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || !cont(pos + 1) || !cont(pos + 2) || !cont(pos + 3)) return std::nullopt;
    const unsigned char b1 = byte(pos + 1);
    if (b0 == 0xF0 && b1 < 0x90) return std::nullopt;   // overlong
    if (b0 == 0xF4 && b1 >= 0x90) return std::nullopt;  // above U+10FFFF
    return CodePoint{static_cast<char32_t>(((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) |
                                           ((byte(pos + 2) & 0x3F) << 6) | (byte(pos + 3) & 0x3F)),
                     4};
  }
  return std::nullopt;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII, 32 then 8 bytes at a time: most worker output is plain
    // text.
    while (i + 32 <= n) {
      std::uint64_t w[4];
      std::memcpy(w, text.data() + i, 32);
      // If any byte has its high bit set, the loop stops at that block and the scalar path handles
      // it.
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
    const auto cp = decode_at(text, i);
    if (!cp) return false;
    i += cp->length;
  }
  return true;
}

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    // Leading white space is removed first; an undecodable first byte stops the trim.
    const auto cp = decode_at(text, 0);
    if (!cp || !is_white_space(cp->value)) break;
    text.remove_prefix(cp->length);
  }
  while (!text.empty()) {
    // The last code point starts at most three bytes before the end.
    std::size_t start = text.size() - 1;
    // Steps back over at most three continuation bytes. For example, with E3 80 80 at the end,
    // start moves from the last byte to E3.
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    const auto cp = decode_at(text, start);
    // Stops trimming if the tail does not decode, does not end exactly at the end, or is not white
    // space; an invalid tail stays.
    if (!cp || start + cp->length != text.size() || !is_white_space(cp->value)) break;
    text.remove_suffix(cp->length);
  }
  return text;
}

}  // namespace zelm::supervisor
