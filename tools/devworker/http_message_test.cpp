/*
 * Checks request parsing, the refusal of malformed heads, and reply formatting, including chunk
 * framing and exact-size padding.
 */
#include "http_message.hpp"

#include <string>

#include <gtest/gtest.h>

namespace zelm::devworker {
namespace {

TEST(HttpMessage, ParsesTheRequestsTheAppSends) {
  const std::string bytes =
      "POST /chat HTTP/1.1\r\nHost: 127.0.0.1:8123\r\nAuthorization: Bearer abc\r\n"
      "Content-Type: application/json\r\nContent-Length: 12\r\nConnection: close\r\n"
      "Accept: application/json\r\n\r\n{\"messages\"}";
  auto end = find_head_end(bytes);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(bytes.substr(*end), "{\"messages\"}");
  // The head is passed without its final CR LF CR LF, as parse_request_head expects.
  auto request = parse_request_head(std::string_view(bytes).substr(0, *end - 4));
  ASSERT_TRUE(request.has_value()) << request.error();
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->target, "/chat");
  EXPECT_EQ(request->header("AUTHORIZATION"), "Bearer abc");
  EXPECT_EQ(content_length(*request), 12u);
  // All six header lines are stored under lowered names.
  EXPECT_EQ(request->headers.size(), 6u);
}

TEST(HttpMessage, RefusesMalformedHeads) {
  struct Row {
    std::string head;
    std::string error;
  };
  const Row rows[] = {
      {"GET /status", "malformed request line"},
      {"GET /status FTP/1.0", "malformed request line"},
      {"GET /status HTTP/1.1\r\nNoColon", "malformed header line"},
      {"GET /status HTTP/1.1\r\n: empty name", "malformed header line"},
      {"GET /status HTTP/1.1\r\nA: 1\r\na: 2", "header given twice: a"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.head);
    auto r = parse_request_head(row.head);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), row.error);
  }
  // A single CR LF at the end is not the end of a head.
  EXPECT_FALSE(find_head_end("GET / HTTP/1.1\r\nHost: x\r\n").has_value());
  // The head parses, because the header value is checked only by content_length.
  auto bad_length = parse_request_head("POST /chat HTTP/1.1\r\nContent-Length: 1x");
  ASSERT_TRUE(bad_length.has_value());
  EXPECT_FALSE(content_length(*bad_length).has_value());
}

TEST(HttpMessage, FormatsPlainChunkedAndPaddedReplies) {
  EXPECT_EQ(format_reply(Reply{200, "{}"}, {}),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\n{}");
  EXPECT_EQ(format_reply(Reply{503, "hello world"}, {.chunked = true, .chunk_size = 5}),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
            "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
            "5\r\nhello\r\n5\r\n worl\r\n1\r\nd\r\n0\r\n\r\n");

  // Padding lands exactly on the size asked for, across Content-Length digit changes too.
  for (std::size_t total : {std::size_t{65536}, std::size_t{65537}, std::size_t{100}, std::size_t{1000}}) {
    SCOPED_TRACE(total);
    // A total of 100 makes Content-Length go from one digit to two, so the trimming round is
    // exercised; 65536 and 65537 do the same near a larger size.
    auto bytes = format_reply(Reply{200, "{}"}, {.total_bytes = total});
    EXPECT_EQ(bytes.size(), total);
    EXPECT_EQ(bytes.substr(bytes.find("\r\n\r\n") + 4, 2), "{}");
  }
  // Never shorter than the natural reply.
  EXPECT_EQ(format_reply(Reply{200, "{}"}, {.total_bytes = 10}), format_reply(Reply{200, "{}"}, {}));
  // Chunked padding promises only a lower bound.
  EXPECT_GE(format_reply(Reply{200, "{}"}, {.chunked = true, .total_bytes = 70000}).size(), 70000u);
}

}  // namespace
}  // namespace zelm::devworker
