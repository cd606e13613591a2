/*
 * Table tests for decode_chunked, parse_reply, describe and parse_status_number. Each row is named
 * through SCOPED_TRACE, so a failing assertion reports which row broke. The chunked rows pin the
 * exact error texts; the reply rows run three request shapes against the same kinds of input.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/http.hpp"

namespace zelm::http {
namespace {

// Rows with an empty error must decode to `out`; the others must fail with exactly `error`.
TEST(DecodeChunked, Table) {
  struct Row {
    std::string name;
    std::string in;
    std::string out;    // when ok
    std::string error;  // when failing
  };
  // "CR LF inside data" shows that the size, not any CR LF, decides what is copied. "inner tab"
  // shows that trimming touches only the ends. "max u64" shows that a full 64-bit size parses and
  // then fails as truncated.
  const std::vector<Row> rows = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello", ""},
      {"no CR LF after data", "5\r\nhello0\r\n\r\n", "hello", ""},
      {"two chunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n", "abcde", ""},
      {"upper-case hex", "A\r\n0123456789\r\n0\r\n", "0123456789", ""},
      {"leading plus", "+3\r\nabc\r\n0\r\n", "abc", ""},
      {"extension dropped", "a;name=x\r\n0123456789\r\n0\r\n", "0123456789", ""},
      {"white space trimmed", " 3 ;x\r\nabc\r\n0\r\n", "abc", ""},
      {"trailers ignored", "1\r\nx\r\n0\r\nX-Trailer: y\r\n\r\ngarbage", "x", ""},
      {"zero at once", "0\r\n", "", ""},
      {"CR LF inside data", "4\r\n\r\n\r\n\r\n0\r\n", "\r\n\r\n", ""},
      {"no zero chunk", "5\r\nhello\r\n", "", "chunked body has no size line"},
      {"empty body", "", "", "chunked body has no size line"},
      {"one byte", "0", "", "chunked body has no size line"},
      {"no CR LF", "5hello", "", "chunked body has no size line"},
      {"one byte after data", "1\r\nxy", "", "chunked body has no size line"},
      {"negative", "-5\r\nhello\r\n0\r\n", "", "invalid chunk size \"-5\""},
      {"empty size", "\r\nhello\r\n", "", "invalid chunk size \"\""},
      {"lone plus", "+\r\n", "", "invalid chunk size \"+\""},
      {"lone minus", "-\r\n", "", "invalid chunk size \"-\""},
      {"double plus", "++1\r\nx\r\n0\r\n", "", "invalid chunk size \"++1\""},
      {"inner tab", "1\t2\r\n", "", "invalid chunk size \"1\\t2\""},
      {"not hex", "0x5\r\nhello\r\n", "", "invalid chunk size \"0x5\""},
      {"max u64", "ffffffffffffffff\r\nx\r\n", "", "chunked body is truncated"},
      {"above u64", "10000000000000000\r\nx\r\n", "", "invalid chunk size \"10000000000000000\""},
      {"truncated", "20\r\nabc", "", "chunked body is truncated"},
      {"not UTF-8", "\xFF\r\nx\r\n", "", "chunk size line is not ASCII"},
  };
  // Each assertion streams the other branch's value, so an unexpected success or failure shows
  // what was actually returned.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto got = decode_chunked(r.in);
    if (r.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, r.out);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error(), r.error);
    }
  }
}

// A reply with no terminator is refused before any status or body rule applies, under all three
// request shapes.
TEST(ParseReply, Table) {
  const std::string chunked_hello = "5\r\nhello\r\n0\r\n\r\n";
  // The rules of the three request shapes the worker API uses.
  const Request get{.chunked = true};
  // Asks for both chunked decoding and a numeric code, so "2x0" and "65536" fail here but are kept
  // under `get`.
  const Request post{.chunked = true, .numeric_status = true};
  // All flags off: the code is taken as text and a chunked body is kept verbatim, as the "revoke
  // never decodes" row shows.
  const Request empty_post{};
  struct Row {
    std::string name;
    const Request* request;
    std::string in;
    std::string code;              // when ok
    std::string body;              // when ok
    std::optional<Failure> error;  // when failing
  };
  // "invalid UTF-8 in head" shows the byte 0xFF turning into U+FFFD, which is not white space, so
  // it joins "200" as one field. "LF-only head lines" shows the status line ending at the first
  // LF.
  const std::vector<Row> rows = {
      {"plain, no Content-Length", &get, "HTTP/1.1 200 OK\r\n\r\n{\"a\":1}", "200", "{\"a\":1}",
       std::nullopt},
      {"Content-Length ignored", &get, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{\"a\":1}", "200",
       "{\"a\":1}", std::nullopt},
      {"tab-separated status line", &get, "HTTP/1.1\t204\tNo Content\r\n\r\n", "204", "", std::nullopt},
      {"LF-only head lines", &get, "HTTP/1.1 401 X\nA: b\r\n\r\nno", "401", "no", std::nullopt},
      {"only the protocol", &get, "HTTP/1.1\r\n\r\n", "", "", Failure{FailureKind::no_status_code, ""}},
      {"only the protocol, revoke", &empty_post, "HTTP/1.1 \r\n\r\n", "", "",
       Failure{FailureKind::no_status_code, ""}},
      {"only the protocol, chat", &post, "HTTP/1.1\r\n\r\n", "", "",
       Failure{FailureKind::no_status_code, ""}},
      {"empty reply", &get, "", "", "", Failure{FailureKind::no_terminator, ""}},
      {"no terminator", &empty_post, "HTTP/1.1 200 OK\r\n", "", "", Failure{FailureKind::no_terminator, ""}},
      {"no terminator, chat", &post, "HTTP/1.1 200 OK\n\n", "", "", Failure{FailureKind::no_terminator, ""}},
      {"status code text kept", &get, "HTTP/1.1 2x0 Odd\r\n\r\n", "2x0", "", std::nullopt},
      {"chat code not a number", &post, "HTTP/1.1 2x0 Odd\r\n\r\n", "", "",
       Failure{FailureKind::no_status_code, ""}},
      {"chat code above 65535", &post, "HTTP/1.1 65536 Odd\r\n\r\n", "", "",
       Failure{FailureKind::no_status_code, ""}},
      {"chat code with plus", &post, "HTTP/1.1 +200 OK\r\n\r\nx", "+200", "x", std::nullopt},
      {"upper-case chunked", &get, "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: CHUNKED\r\n\r\n" + chunked_hello,
       "200", "hello", std::nullopt},
      {"combined codings", &get,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunked_hello, "200", "hello",
       std::nullopt},
      {"X- header is not chunked", &get,
       "HTTP/1.1 200 OK\r\nX-Transfer-Encoding: chunked\r\n\r\n" + chunked_hello, "200", chunked_hello,
       std::nullopt},
      {"chunked needs the header name", &get, "HTTP/1.1 200 chunked\r\n\r\nraw", "200", "raw", std::nullopt},
      {"bad chunked, status", &get, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", "", "",
       Failure{FailureKind::malformed, "chunked body is truncated"}},
      {"bad chunked, chat", &post, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "", "",
       Failure{FailureKind::malformed, "invalid chunk size \"zz\""}},
      {"revoke never decodes", &empty_post,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nnot chunked at all", "200", "not chunked at all",
       std::nullopt},
      {"invalid UTF-8 in head", &get,
       "HTTP/1.1 \xFF"
       "200 OK\r\n\r\n",
       "\xEF\xBF\xBD"
       "200",
       "", std::nullopt},
  };
  // A row without an expected Failure must parse; Failure equality compares both kind and detail.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto got = parse_reply(*r.request, r.in);
    if (!r.error) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->status_code, r.code);
      EXPECT_EQ(got->body, r.body);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *r.error);
    }
  }
}

// Covers every kind with the default texts; `quiet` swaps in a named endpoint and drops the
// connect detail. Port 8080 supplies the fallback endpoint.
TEST(Describe, WordsEachFailureWithTheCallersTexts) {
  const FailureTexts texts{.name = "probe",
                           .endpoint = "",
                           .connect_failed = "probe connect failed: ",
                           .request_failed = "probe request failed: ",
                           .read_failed = "probe read failed: ",
                           .malformed = "probe malformed: ",
                           .too_large = "probe too large",
                           .no_terminator = "probe no terminator",
                           .no_status_code = "probe no code"};
  // With connect_names_error off, the connect row ends at "probe connect failed: ", trailing space
  // kept, since the prefix is used as given.
  FailureTexts quiet = texts;
  quiet.endpoint = "the probe";
  quiet.connect_names_error = false;
  struct Row {
    Failure failure;
    const FailureTexts* texts;
    std::string text;
  };
  const Row rows[] = {
      {{FailureKind::resolve, "bad"}, &texts, "cannot resolve 127.0.0.1:8080: bad"},
      {{FailureKind::resolve, "bad"}, &quiet, "cannot resolve the probe: bad"},
      {{FailureKind::unresolved, ""}, &texts, "127.0.0.1:8080 did not resolve"},
      {{FailureKind::unresolved, ""}, &quiet, "the probe did not resolve"},
      {{FailureKind::connect, "Connection refused"}, &texts, "probe connect failed: Connection refused"},
      {{FailureKind::connect, "Connection refused"}, &quiet, "probe connect failed: "},
      {{FailureKind::read_timeout, "Invalid argument"},
       &texts,
       "probe read timeout not set: Invalid argument"},
      {{FailureKind::write_timeout, "Invalid argument"},
       &texts,
       "probe write timeout not set: Invalid argument"},
      {{FailureKind::send, "Broken pipe"}, &texts, "probe request failed: Broken pipe"},
      {{FailureKind::read, "Connection timed out"}, &texts, "probe read failed: Connection timed out"},
      {{FailureKind::malformed, "chunked body is truncated"},
       &texts,
       "probe malformed: chunked body is truncated"},
      {{FailureKind::too_large, ""}, &texts, "probe too large"},
      {{FailureKind::no_terminator, ""}, &texts, "probe no terminator"},
      {{FailureKind::no_status_code, ""}, &texts, "probe no code"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(describe(row.failure, *row.texts, 8080), row.text);
  }
}

// 65535 is the last accepted value; the 20-digit row is refused as soon as it passes 65535, before
// 32 bits could wrap.
TEST(StatusNumber, Table) {
  struct Row {
    std::string in;
    std::optional<std::uint16_t> out;
  };
  const std::vector<Row> rows = {
      {"200", 200},          {"0", 0},
      {"+503", 503},         {"0200", 200},
      {"65535", 65535},      {"65536", std::nullopt},
      {"", std::nullopt},    {"+", std::nullopt},
      {"++1", std::nullopt}, {"-0", std::nullopt},
      {"20a", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  // An absent expected value requires nullopt; a present one requires exactly that number.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(parse_status_number(r.in), r.out);
  }
}

}  // namespace
}  // namespace zelm::http
