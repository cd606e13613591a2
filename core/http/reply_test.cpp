#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/http.hpp"

namespace zelm::http {
namespace {

TEST(RequestHead, StatusIsExact) {
  EXPECT_EQ(request_head(Operation::status, 43117, "tok en"),
            "GET /status HTTP/1.1\r\n"
            "Host: 127.0.0.1:43117\r\n"
            "Authorization: Bearer tok en\r\n"
            "Connection: close\r\n"
            "Accept: application/json\r\n"
            "\r\n");
}

TEST(RequestHead, RevokeIsExact) {
  EXPECT_EQ(request_head(Operation::revoke, 1, "t"),
            "POST /revoke HTTP/1.1\r\n"
            "Host: 127.0.0.1:1\r\n"
            "Authorization: Bearer t\r\n"
            "Content-Length: 0\r\n"
            "Connection: close\r\n"
            "Accept: application/json\r\n"
            "\r\n");
}

TEST(RequestHead, ChatIsExact) {
  EXPECT_EQ(request_head(Operation::chat, 65535, "abc", 1234),
            "POST /chat HTTP/1.1\r\n"
            "Host: 127.0.0.1:65535\r\n"
            "Authorization: Bearer abc\r\n"
            "Content-Type: application/json\r\n"
            "Content-Length: 1234\r\n"
            "Connection: close\r\n"
            "Accept: application/json\r\n"
            "\r\n");
}

TEST(DecodeChunked, Table) {
  struct Row {
    std::string name;
    std::string in;
    std::string out;    // when ok
    std::string error;  // when failing
  };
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

TEST(ParseReply, Table) {
  const std::string chunked_hello = "5\r\nhello\r\n0\r\n\r\n";
  struct Row {
    std::string name;
    Operation op;
    std::string in;
    std::string code;   // when ok
    std::string body;   // when ok
    std::string error;  // when failing
  };
  const std::vector<Row> rows = {
      {"plain, no Content-Length", Operation::status, "HTTP/1.1 200 OK\r\n\r\n{\"a\":1}", "200", "{\"a\":1}",
       ""},
      {"Content-Length ignored", Operation::status, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{\"a\":1}",
       "200", "{\"a\":1}", ""},
      {"tab-separated status line", Operation::status, "HTTP/1.1\t204\tNo Content\r\n\r\n", "204", "", ""},
      {"LF-only head lines", Operation::status, "HTTP/1.1 401 X\nA: b\r\n\r\nno", "401", "no", ""},
      {"only the protocol", Operation::status, "HTTP/1.1\r\n\r\n", "", "",
       "status response has no status code"},
      {"only the protocol, revoke", Operation::revoke, "HTTP/1.1 \r\n\r\n", "", "",
       "revoke response has no status code"},
      {"only the protocol, chat", Operation::chat, "HTTP/1.1\r\n\r\n", "", "",
       "the chat reply has no status code"},
      {"empty reply", Operation::status, "", "", "", "status response has no header terminator"},
      {"no terminator", Operation::revoke, "HTTP/1.1 200 OK\r\n", "", "",
       "revoke response has no header terminator"},
      {"no terminator, chat", Operation::chat, "HTTP/1.1 200 OK\n\n", "", "",
       "the chat reply has no header terminator"},
      {"status code text kept", Operation::status, "HTTP/1.1 2x0 Odd\r\n\r\n", "2x0", "", ""},
      {"chat code not a number", Operation::chat, "HTTP/1.1 2x0 Odd\r\n\r\n", "", "",
       "the chat reply has no status code"},
      {"chat code above 65535", Operation::chat, "HTTP/1.1 65536 Odd\r\n\r\n", "", "",
       "the chat reply has no status code"},
      {"chat code with plus", Operation::chat, "HTTP/1.1 +200 OK\r\n\r\nx", "+200", "x", ""},
      {"upper-case chunked", Operation::status,
       "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: CHUNKED\r\n\r\n" + chunked_hello, "200", "hello", ""},
      {"combined codings", Operation::status,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunked_hello, "200", "hello", ""},
      {"X- header is not chunked", Operation::status,
       "HTTP/1.1 200 OK\r\nX-Transfer-Encoding: chunked\r\n\r\n" + chunked_hello, "200", chunked_hello, ""},
      {"chunked needs the header name", Operation::status, "HTTP/1.1 200 chunked\r\n\r\nraw", "200", "raw",
       ""},
      {"bad chunked, status", Operation::status,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", "", "", "chunked body is truncated"},
      {"bad chunked, chat", Operation::chat, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "", "", "the chat reply is malformed: invalid chunk size \"zz\""},
      {"revoke never decodes", Operation::revoke,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nnot chunked at all", "200", "not chunked at all",
       ""},
      {"invalid UTF-8 in head", Operation::status,
       "HTTP/1.1 \xFF"
       "200 OK\r\n\r\n",
       "\xEF\xBF\xBD"
       "200",
       "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto got = parse_reply(r.op, r.in);
    if (r.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->status_code, r.code);
      EXPECT_EQ(got->body, r.body);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), r.error);
    }
  }
}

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
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(parse_status_number(r.in), r.out);
  }
}

}  // namespace
}  // namespace zelm::http
