/*
 * Checks the text helpers at their edges: Unicode white space beyond ASCII, invalid bytes, control
 * ranges, escapes and malformed UTF-8.
 */
#include "http/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelm::http {
namespace {

TEST(Text, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Row {
    std::string in;
    std::string out;
  };
  const std::vector<Row> rows = {
      {"  a b  ", "a b"},
      {"\t\r\n x \v\f", "x"},
      {"\u00A0\u3000hello\u2003", "hello"},  // no-break, ideographic, em space
      {"   ", ""},
      {"", ""},
      {"\u200Bx", "\u200Bx"},  // zero width space is not white space
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(trim_white_space(r.in), r.out);
  }
}

// Mixed runs such as " \t " count as one separator, and a no-break space splits too.
TEST(Text, SplitsAtRunsOfWhiteSpace) {
  EXPECT_EQ(split_white_space("HTTP/1.1\t200 \t OK"),
            (std::vector<std::string_view>{"HTTP/1.1", "200", "OK"}));
  EXPECT_EQ(split_white_space("  HTTP/1.1  "), (std::vector<std::string_view>{"HTTP/1.1"}));
  EXPECT_EQ(split_white_space("a\u00A0b"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_TRUE(split_white_space(" \t ").empty());
}

// Counts code points rather than bytes.
TEST(Text, CountsCodePointsNotBytes) {
  EXPECT_EQ(code_point_count(""), 0u);
  EXPECT_EQ(code_point_count("abc"), 3u);
  EXPECT_EQ(code_point_count("\u00E9\u4E2D\U0001F600"), 3u);  // 2, 3 and 4 bytes
  EXPECT_EQ(code_point_count("\xFF\xFE"), 2u);                // invalid bytes count once each
}

TEST(Text, FindsControlCharacters) {
  EXPECT_FALSE(has_control_character("plain text \u00E9"));
  EXPECT_TRUE(has_control_character("line\nbreak"));
  EXPECT_TRUE(has_control_character("del\x7F"));
  EXPECT_TRUE(has_control_character("c1 \u0085 next line"));
  EXPECT_FALSE(has_control_character("\u00A0"));
}

TEST(Text, QuotesWithEscapes) {
  EXPECT_EQ(quote(""), "\"\"");
  EXPECT_EQ(quote("-5"), "\"-5\"");
  EXPECT_EQ(quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quote("1\t2\r\n"), "\"1\\t2\\r\\n\"");
  EXPECT_EQ(quote(std::string("\x01", 1)), "\"\\u{1}\"");
  EXPECT_EQ(quote("\u00E9"), "\"\u00E9\"");
}

// Each false case stops at a different bound: C0 is no lead byte, ED caps the second byte at 9F,
// and E2 82 runs off the end.
TEST(Text, ValidatesUtf8) {
  EXPECT_TRUE(is_valid_utf8("ascii \u00E9\U0001F600"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));      // truncated
}

}  // namespace
}  // namespace zelm::http
