/*
 * Table-driven tests fix the behaviour of the UTF-8 helpers: decoding one sequence or its maximal
 * invalid subpart, validity, lossy replacement, Unicode white space trimming and splitting, code
 * point counts, control character detection and both quoting modes. A last test checks the Named
 * table lookups in both directions. Each table loop runs its rows under SCOPED_TRACE, so a failure
 * names the input that broke it. The tests share no state.
 */
#include "text/text.hpp"

#include "text/names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelm::text {
namespace {

TEST(Text, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Row {
    std::string in;
    std::string out;
  };
  // Rows mix ASCII blanks with no-break, ideographic and em space. The last row shows that
  // trimming stops at a code point outside White_Space, even one that renders as nothing.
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

TEST(Text, SplitsAtRunsOfWhiteSpace) {
  EXPECT_EQ(split_white_space("HTTP/1.1\t200 \t OK"),
            (std::vector<std::string_view>{"HTTP/1.1", "200", "OK"}));
  EXPECT_EQ(split_white_space("  HTTP/1.1  "), (std::vector<std::string_view>{"HTTP/1.1"}));
  // U+00A0 is White_Space, so it splits like an ASCII blank even though it is two bytes.
  EXPECT_EQ(split_white_space("a\u00A0b"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_TRUE(split_white_space(" \t ").empty());
}

TEST(Text, CountsCodePointsNotBytes) {
  EXPECT_EQ(code_point_count(""), 0u);
  EXPECT_EQ(code_point_count("abc"), 3u);
  EXPECT_EQ(code_point_count("\u00E9\u4E2D\U0001F600"), 3u);  // 2, 3 and 4 bytes
  // Each invalid byte decodes with length 1, so these two bytes count as two code points.
  EXPECT_EQ(code_point_count("\xFF\xFE"), 2u);                // invalid bytes count once each
}

TEST(Text, FindsControlCharacters) {
  EXPECT_FALSE(has_control_character("plain text \u00E9"));
  EXPECT_TRUE(has_control_character("line\nbreak"));
  EXPECT_TRUE(has_control_character("del\x7F"));
  EXPECT_TRUE(has_control_character("c1 \u0085 next line"));
  // U+00A0 lies just above the C1 range U+0080-U+009F, so it is not a control, while the U+0085 on
  // the line above is inside that range.
  EXPECT_FALSE(has_control_character("\u00A0"));
}

TEST(Text, QuotesWithControlEscapes) {
  EXPECT_EQ(quote("", Escape::controls), "\"\"");
  EXPECT_EQ(quote("-5", Escape::controls), "\"-5\"");
  EXPECT_EQ(quote("a\"b\\c", Escape::controls), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quote("1\t2\r\n", Escape::controls), "\"1\\t2\\r\\n\"");
  EXPECT_EQ(quote(std::string("\x01", 1), Escape::controls), "\"\\u{1}\"");
  EXPECT_EQ(quote("\u00E9", Escape::controls), "\"\u00E9\"");
}

TEST(Text, ValidatesUtf8) {
  EXPECT_TRUE(is_valid_utf8("ascii \u00E9\U0001F600"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));      // truncated
}

TEST(Text, QuotesOwnerValuesWithInvisibleEscapes) {
  struct Row {
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"12:3x", "\"12:3x\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\u00A0\u200B\u202E", "\"\\u{a0}\\u{200b}\\u{202e}\""},  // no-break space, zero width, bidi
      {"\U0010FFFF\uE000", "\"\\u{10ffff}\\u{e000}\""},         // non-character, private use
      {"\xff\xc3", "\"\\xff\\xc3\""},
      {"\u00E9\\\"\n", "\"\u00E9\\\\\\\"\\n\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.in));
    EXPECT_EQ(quote(row.in, Escape::invisible), row.out);
  }
  // The same characters outside the controls stay as they are in failure texts.
  EXPECT_EQ(quote("\u00A0\u200B", Escape::controls), "\"\u00A0\u200B\"");
  EXPECT_EQ(quote(std::string("\0", 1), Escape::controls), "\"\\u{0}\"");
}

TEST(Text, DecodesOneSequenceOrItsMaximalInvalidSubpart) {
  struct Row {
    std::string in;
    Decoded expected;
  };
  // E2 82 followed by 'A' gives length 2, because E2 82 is a valid prefix that 'A' cuts off. C0 AF
  // and ED A0 80 give length 1, because C0 never starts a sequence and A0 cannot follow ED, so the
  // first byte is its own subpart. An invalid result keeps code_point at 0.
  const Row rows[] = {
      {"a", {U'a', 1, true}},
      {"\u00E9x", {0xE9, 2, true}},
      {"\U0001F600", {0x1F600, 4, true}},
      {"\xE2\x82"
       "A",
       {0, 2, false}},
      {"\xF0\x9F\x98", {0, 3, false}},
      {"\xC0\xAF", {0, 1, false}},
      {"\xED\xA0\x80", {0, 1, false}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.in));
    const Decoded d = decode(row.in);
    EXPECT_EQ(d.valid, row.expected.valid);
    EXPECT_EQ(d.length, row.expected.length);
    EXPECT_EQ(d.code_point, row.expected.code_point);
  }
}

TEST(Utf8, ValidityTable) {
  struct Row {
    std::string text;
    bool valid;
  };
  // Bad bytes are placed at the start and also after ASCII runs of eight and sixteen bytes, so a
  // fault past a long plain run is caught too.
  const Row rows[] = {
      {"", true},
      {"plain ascii, longer than eight bytes", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},           // U+10FFFF
      {"\xc0\xaf", false},                  // overlong "/"
      {"\xe0\x80\xaf", false},              // overlong
      {"\xed\xa0\x80", false},              // surrogate
      {"\xf4\x90\x80\x80", false},          // above U+10FFFF
      {"abcdefgh\xff", false},              // after an ASCII run
      {"\xc3", false},                      // cut short
      {"abcdefghijklmnop\xe2\x82", false},  // cut short after a run
      {"\x80", false},                      // lone continuation
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.text));
    EXPECT_EQ(is_valid_utf8(row.text), row.valid);
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  struct Row {
    std::string text;
    std::string trimmed;
  };
  // U+0085, U+00A0, U+3000 and U+200A are trimmed as White_Space. The invalid 0xFF at both ends is
  // never white space, so trimming stops there and the spaces beside it stay.
  const Row rows[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \xc2\x85", "x"},
      {"\xc2\x85x\xc2\xa0", "x"},
      {"\xe3\x80\x80x\xe2\x80\x8a", "x"},
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // ZERO WIDTH SPACE is not white space
      {"\xff x \xff", "\xff x \xff"},
      {"   ", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.text));
    EXPECT_EQ(trim_white_space(row.text), row.trimmed);
  }
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  // Replacement counts follow the maximal subparts: ED A0 80 yields three U+FFFD because each byte
  // stands alone, while E2 82 before 'A' yields one. NUL is valid UTF-8 and is kept.
  const Case cases[] = {
      {"plain", "plain"},
      {"h\xC3\xA9llo", "h\xC3\xA9llo"},
      {"\xA9llo", r + "llo"},      // cut inside a character
      {"\x82\xAC!", r + r + "!"},  // two lone continuation bytes
      {"a\xE2\x82", "a" + r},      // truncated at the end
      {"\xE2\x82"
       "A",
       r + "A"},                                 // truncated before ASCII
      {"\xED\xA0\x80", r + r + r},               // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // four-byte character
      {"\xC0\xAF", r + r},                       // overlong
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(to_utf8_lossy(c.in), c.out);
  }
}

enum class Colour { red, green, blue };
// The table lacks Colour::blue, so the test can show how a value with no entry reads.
constexpr Named<Colour> colour_names[] = {{Colour::red, "red"}, {Colour::green, "green"}};

TEST(Names, ReadBothWaysAndOnlyWhole) {
  EXPECT_EQ(name_of(colour_names, Colour::red), "red");
  EXPECT_EQ(name_of(colour_names, Colour::green), "green");
  // A value the table lacks reads as its first entry.
  EXPECT_EQ(name_of(colour_names, Colour::blue), "red");
  EXPECT_EQ(value_named(colour_names, "green"), Colour::green);
  // value_named matches only a whole name with exact case. Empty, differently cased, prefix,
  // trailing-space and absent names all give nullopt.
  for (const char* name : {"", "Green", "gree", "green ", "blue"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(value_named(colour_names, name), std::nullopt);
  }
  // The static_assert proves that name_of can run at compile time over a constexpr table.
  static_assert(name_of(colour_names, Colour::green) == "green");
}

}  // namespace
}  // namespace zelm::text
