/*
 * Checks parse_strict, the integer accessors and pretty with GoogleTest. Accepted texts must give
 * the same value as Value::parse down to the number type. Refused texts must also be refused by
 * Value::accept. Each refusal must carry the message, line and column that the strict reader takes
 * from the last byte it read.
 */
#include "json/json.hpp"

#include <gtest/gtest.h>

namespace zelm::json {
namespace {

TEST(ParseStrict, AcceptsNestedDocumentsAndKeepsFull64BitIntegers) {
  // UINT64_MAX reads as unsigned and INT64_MIN as signed, so both come back whole through as_u64
  // and as_i64.
  auto v =
      parse_strict(R"({"a": [1, {"b": null}], "big": 18446744073709551615, "neg": -9223372036854775808})");
  ASSERT_TRUE(v.has_value()) << v.error().message;
  EXPECT_EQ(as_u64((*v)["big"]), UINT64_MAX);
  EXPECT_EQ(as_i64((*v)["neg"]), INT64_MIN);
  EXPECT_TRUE((*v)["a"][1]["b"].is_null());
}

TEST(ParseStrict, RefusesWithLineAndColumn) {
  struct Case {
    const char* text;
    const char* message;
    std::size_t line, column;
  };
  // Columns count bytes up to the last byte read. In the first case the second line is a space and
  // "a", so the repeated key's closing quote is column 4. The empty text reads nothing and stays
  // at column 0.
  const Case cases[] = {
      {"{\"a\": 1,\n \"a\": 2}", "duplicate key \"a\" at line 2 column 4", 2, 4},
      // The same key in two different objects is fine; in a nested one it is not.
      {"{\"o\": {\"k\": 1, \"k\": 1}}", "duplicate key \"k\" at line 1 column 18", 1, 18},
      // Found after unescaping, in a text with a fraction.
      {"{\"a\\u0041\": 1.5, \"aA\": 2}", "duplicate key \"aA\" at line 1 column 21", 1, 21},
      {"{} x",
       "syntax error while parsing value - invalid literal; last read: '{} x'; expected end of input at line "
       "1 column 4",
       1, 4},
      {"[1] [2]",
       "syntax error while parsing value - unexpected '['; expected end of input at line 1 column 5", 1, 5},
      {"",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line "
       "1 "
       "column 0",
       1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_strict(c.text);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message, c.message);
    EXPECT_EQ(v.error().line, c.line);
    EXPECT_EQ(v.error().column, c.column);
  }
  // The same key in sibling objects is allowed, because each object checks only its own keys.
  EXPECT_TRUE(parse_strict(R"([{"k": 1}, {"k": 2}])").has_value());
  // An error met at a line feed belongs to the line the feed ends.
  auto at_feed = parse_strict("{\n\"enabled\": tru\n}");
  ASSERT_FALSE(at_feed.has_value());
  EXPECT_EQ(at_feed.error().line, 2u);
  EXPECT_EQ(at_feed.error().column, 15u);
}

// Equal values of the same types all the way down (the library's own
// equality treats 1 and 1u, and 1 and 1.0, as equal).
bool same(const Value& a, const Value& b) {
  // Types are checked at every level first, so a mismatch deep inside an array or object still
  // fails.
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !same(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

// Covers the edges of the 64-bit ranges and texts just past them, which the library reads as
// another number type. It also covers escaped and raw string bytes and empty keys.
TEST(ParseStrict, ReadsEveryAcceptedTextAsTheLibraryDoes) {
  const std::string texts[] = {
      R"({"state":"IDLE","jobId":null,"model":"lfm3","jobsCompleted":1,"uptimeMs":7025,)"
      R"("wallet":{"spendable":false,"beta":true,"recent":[{"id":"evt-2","amountUnits":-25}]}})",
      " \t\r\n[ 1 , [ ] , { } , [[[\"x\"]]] , true , false , null ] \n",
      "0",
      "-0",
      "-7",
      "999999999999999999",
      "-999999999999999999",
      "1000000000000000000",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775809",
      "1.5",
      "-0.0",
      "2e3",
      "1E-2",
      R"("caf\u00e9 \"quoted\" \n \ud83d\ude00")",
      "\"h\xC3\xA9llo \xF0\x9F\x98\x80\"",
      "\xEF\xBB\xBF{\"bom\": 1}",
      R"({"": "", "a": {"a": {"a": []}}})",
      R"([{"k": 1}, {"k": 2}])",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto ours = parse_strict(text);
    ASSERT_TRUE(ours.has_value()) << ours.error().message;
    EXPECT_TRUE(same(*ours, Value::parse(text))) << ours->dump();
  }
}

// For each listed text, the strict handler must not let through what the library rejects.
TEST(ParseStrict, RefusesWhatTheLibraryRefuses) {
  const std::string texts[] = {"01",
                               "-",
                               "[1,]",
                               "{\"a\" 1}",
                               "{\"a\":1,}",
                               "tru",
                               "[1 2]",
                               "\"\\x\"",
                               "\"a\tb\"",
                               "\"\xC0\xAF\"",
                               "{\"a\":1}}",
                               "[",
                               "nulls",
                               "1.",
                               "{\"a\":1 \"b\":2}",
                               "[\"\xED\xA0\x80\"]"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_strict(text).has_value());
    EXPECT_FALSE(Value::accept(text));
  }
}

TEST(ParseStrict, RefusesInvalidUtf8InStrings) {
  auto v = parse_strict("{\"a\": \"\xFF\"}");
  ASSERT_FALSE(v.has_value());
  EXPECT_NE(v.error().message.find("invalid string"), std::string::npos) << v.error().message;
}

TEST(Integers, RefuseFractionsNegativesAndOverflow) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> u;
    std::optional<std::int64_t> i;
  };
  // 1.0 is stored as a float, so both accessors refuse it. 9223372036854775808 is one past
  // INT64_MAX, so only as_u64 takes it. A quoted number is a string and gives nothing.
  const Case cases[] = {
      {"0", 0, 0},
      {"-1", std::nullopt, -1},
      {"1.5", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"9223372036854775808", 9223372036854775808ULL, std::nullopt},
      {"\"7\"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_strict(c.text);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(as_u64(*v), c.u);
    EXPECT_EQ(as_i64(*v), c.i);
  }
}

TEST(Pretty, UsesTwoSpacesKeepsKeyOrderAndEmptyArrays) {
  // Keys come out in insertion order (z, a, m) rather than sorted, and the é is written as is.
  Ordered v{{"z", 1}, {"a", Ordered::array()}, {"m", "é"}};
  EXPECT_EQ(pretty(v), "{\n  \"z\": 1,\n  \"a\": [],\n  \"m\": \"é\"\n}");
}

}  // namespace
}  // namespace zelm::json
