/*
 * Tests HttpClient against a FakeEngine. Each test registers a reply for a path, drives the
 * client, and checks the requests the engine recorded, or the result and the lines that were
 * handed over. The `post` helper sends a fixed JSON body to /api/pull and collects the lines. The
 * stop tests run the client on another thread and request the stop once the engine has seen the
 * request. The descriptor test compares inheritable descriptors read from /dev/fd before the
 * client exists, after it is made and during a transfer.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "bootstrap/engine_client.hpp"
#include "zelm/testing/fake_engine.hpp"

namespace zelm::bootstrap {
namespace {

using namespace std::chrono_literals;
using zelm::testing::FakeEngine;
using zelm::testing::Reply;
using zelm::testing::Step;
using Kind = StreamFailure::Kind;

// Descriptors above the standard three that a child would inherit.
std::vector<int> inheritable_fds() {
  std::vector<int> out;
  DIR* dir = ::opendir("/dev/fd");
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    // Descriptors 0 to 2 and the directory stream's own descriptor are left out, so only
    // descriptors the code under test could add remain.
    if (fd <= 2 || fd == ::dirfd(dir)) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) out.push_back(fd);
  }
  ::closedir(dir);
  return out;
}

// The outcome of one post, along with every line the handler received, even when the result is a
// failure.
struct Collected {
  std::expected<void, StreamFailure> result;
  std::vector<std::string> lines;
};

// Posts to /api/pull and collects the lines handed over; `more` sees each
// line after it is collected and answers whether to go on.
Collected post(
    const std::string& address, std::chrono::milliseconds timeout = 10s, StopRequest* stop = nullptr,
    const std::function<bool(std::string_view)>& more = [](std::string_view) { return true; }) {
  // post_lines needs a StopRequest reference, so this one, which is never requested, stands in
  // when the caller passes none.
  StopRequest never;
  auto client = http_client(timeout, address);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
  // return void.
  EXPECT_TRUE(client.has_value());
  Collected c;
  c.result = client->post_lines("/api/pull", R"({"k":1})", stop ? *stop : never, [&](std::string_view line) {
    c.lines.emplace_back(line);
    return more(line);
  });
  return c;
}

TEST(ReasonPhrase, GivesTheStandardPhrase) {
  // 599 is not in the table, so the number appears alone. 100 checks the table's first row.
  const std::pair<long, const char*> cases[] = {
      {404, "404 Not Found"},
      {503, "503 Service Unavailable"},
      {500, "500 Internal Server Error"},
      {302, "302 Found"},
      {418, "418 I'm a teapot"},
      {429, "429 Too Many Requests"},
      {599, "599"},
      {100, "100 Continue"},
  };
  for (const auto& [code, expected] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(status_text(code), expected);
  }
}

TEST(EngineClient, PostsTheBodyAsJsonOverHttp11WithTheUserAgent) {
  FakeEngine engine;
  engine.on("/api/pull", {Reply::stream({Step::send("{}\n")})});
  const auto c = post(engine.address());
  ASSERT_TRUE(c.result.has_value());
  const auto requests = engine.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/pull");
  EXPECT_EQ(r.version, "HTTP/1.1");
  EXPECT_EQ(r.headers.at("user-agent"), "ZELM-Worker/0.1.0");
  EXPECT_EQ(r.headers.at("content-type"), "application/json");
  // post_lines overrides the header libcurl would otherwise add, so no Expect header reaches the
  // engine.
  EXPECT_EQ(r.headers.count("expect"), 0u);
  EXPECT_EQ(r.body, R"({"k":1})");
}

TEST(EngineClient, HandsOverLinesWhateverTheChunking) {
  const std::string long_line(20000, 'x');
  FakeEngine engine;
  // Trace: "one\ntw" gives "one" and carries "tw". "o\r\n\n" finishes "two", with its CR dropped,
  // and yields an empty line. "thr" plus "ee\n" gives "three". The 20000-byte line spans two
  // chunks, split at 9000, and the unterminated tail is handed over after the transfer ends.
  engine.on("/api/pull", {Reply::stream({Step::send("one\ntw"), Step::send("o\r\n\n"), Step::send("thr"),
                                         Step::send("ee\n" + long_line.substr(0, 9000)),
                                         Step::send(long_line.substr(9000) + "\nlast without ending")})});
  const auto c = post(engine.address());
  ASSERT_TRUE(c.result.has_value());
  EXPECT_EQ(c.lines, (std::vector<std::string>{"one", "two", "", "three", long_line, "last without ending"}));
}

TEST(EngineClient, ALineThatIsNotUtf8FailsTheRead) {
  FakeEngine engine;
  // The second line is not valid UTF-8.
  engine.on("/api/pull", {Reply::stream({Step::send("good\nbad \xc3\x28 line\nnever\n")})});
  const auto c = post(engine.address());
  EXPECT_EQ(c.result, std::unexpected(StreamFailure{Kind::read, 0, "stream did not contain valid UTF-8"}));
  // Only "good" is handed over. The bad line is rejected before the handler sees it, and "never"
  // is not read.
  EXPECT_EQ(c.lines, std::vector<std::string>{"good"});
}

TEST(EngineClient, ALineLongerThanTheCapFailsTheReadWithoutWaitingForItsEnd) {
  const std::string at_cap(max_line_bytes, 'x');
  const std::string too_long = "a line of the reply is longer than 65536 bytes";
  struct Row {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> lines;
  };
  // Rows: a line of exactly the cap passes. A line one byte longer fails after "first". Two
  // 40000-byte chunks without a line feed go over the cap at the second chunk, while the
  // connection stays open.
  const Row rows[] = {
      {"a line at the cap passes", {Step::send(at_cap + "\nnext\n")}, {at_cap, "next"}},
      {"one byte more fails", {Step::send("first\n" + at_cap + "y\nnever\n")}, {"first"}},
      // The engine keeps the connection open: the client must not wait for a line feed or the time-out.
      {"no line feed, then silence",
       {Step::send(std::string(40000, 'z')), Step::send(std::string(40000, 'z')), Step::stall()},
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeEngine engine;
    engine.on("/api/pull", {Reply::stream(row.steps)});
    const auto c = post(engine.address());
    // Only the passing row expects two lines, which is how it is told apart here.
    if (row.lines.size() == 2) {
      EXPECT_TRUE(c.result.has_value());
    } else {
      EXPECT_EQ(c.result, std::unexpected(StreamFailure{Kind::read, 0, too_long}));
    }
    EXPECT_EQ(c.lines, row.lines);
  }
}

TEST(EngineClient, AHandlerCanStopTheStream) {
  FakeEngine engine;
  engine.on("/api/pull", {Reply::stream({Step::send("a\nb\nc\n")})});
  // The handler answers false at "b", which has already been collected, so "c" is never handed
  // over.
  const auto c = post(engine.address(), 10s, nullptr, [](std::string_view line) { return line != "b"; });
  EXPECT_EQ(c.result, std::unexpected(StreamFailure{Kind::stopped, 0, {}}));
  EXPECT_EQ(c.lines, (std::vector<std::string>{"a", "b"}));
}

TEST(EngineClient, ARefusalEndsTheExchangeWithoutReadingTheBody) {
  struct Case {
    Reply reply;
    long status;
  };
  // A 404 with a body, a 500 whose body stalls, and a 302 with status only must all be refused
  // with their code, and no line may be handed over.
  const Case cases[] = {
      {Reply::stream({Step::send("{\"error\":\"no such model\"}\n")}, 404), 404},
      // A refused reply whose body never ends must not hold the client.
      {Reply::stream({Step::send("partial"), Step::stall()}, 500), 500},
      {Reply::status_only(302), 302},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeEngine engine;
    engine.on("/api/pull", {c.reply});
    const auto got = post(engine.address());
    EXPECT_EQ(got.result, std::unexpected(StreamFailure{Kind::refused, c.status, {}}));
    EXPECT_TRUE(got.lines.empty());
  }
}

TEST(EngineClient, TransportFailuresBeforeAndAfterTheHeadersDiffer) {
  {
    FakeEngine engine;
    engine.on("/api/pull", {Reply::hang()});
    const auto c = post(engine.address());
    // This is a transport failure with no headers, so it counts as `send` and carries libcurl's
    // own text.
    EXPECT_EQ(c.result, std::unexpected(StreamFailure{Kind::send, 0, "Empty reply from server"}));
  }
  {
    FakeEngine engine;
    engine.on("/api/pull", {Reply::silent()});
    // The engine never answers, so the 300 ms time-out expires before any headers and the failure
    // counts as `send`.
    const auto c = post(engine.address(), 300ms);
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error().kind, Kind::send);
    EXPECT_THAT(c.result.error().text, ::testing::StartsWith("Operation timed out after "));
  }
  {
    FakeEngine engine;
    engine.on("/api/pull", {Reply::stream({Step::send("first\n"), Step::stall()})});
    const auto c = post(engine.address(), 300ms);
    ASSERT_FALSE(c.result.has_value());
    // The headers and one line arrived before the time-out, so the same time-out now counts as
    // `read`.
    EXPECT_EQ(c.result.error().kind, Kind::read);
    EXPECT_THAT(c.result.error().text, ::testing::StartsWith("Operation timed out after "));
    EXPECT_EQ(c.lines, std::vector<std::string>{"first"});
  }
}

TEST(EngineClient, CancelEndsAStalledExchangeAtOnce) {
  struct Case {
    const char* name;
    Reply reply;
    std::vector<std::string> lines_before;
  };
  const Case cases[] = {
      {"stalled before the headers", Reply::silent(), {}},
      {"stalled in the body", Reply::stream({Step::send("first\n"), Step::stall()}), {"first"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine engine;
    engine.on("/api/pull", {c.reply});
    StopRequest cancel;
    // Set from the handler. Each case hands over at most one line, so set_value runs at most once.
    std::promise<void> first_line;
    auto client = http_client(pull_timeout, engine.address());
    ASSERT_TRUE(client.has_value());
    std::vector<std::string> lines;
    auto running = std::async(std::launch::async, [&] {
      return client->post_lines("/api/pull", "{}", cancel, [&](std::string_view line) {
        lines.emplace_back(line);
        first_line.set_value();
        return true;
      });
    });
    // Waiting for the request makes the stop land on an exchange already in flight, not on run's
    // check before sending.
    ASSERT_TRUE(engine.wait_requests("/api/pull", 1, 10s));
    // For the body case, the test also waits for the first line, so the cancel arrives during the
    // stall in the body.
    if (!c.lines_before.empty()) first_line.get_future().wait();
    cancel.request();
    // Bounded only so that a broken cancel fails instead of hanging for the
    // client's 30-minute time-out.
    ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
    // The client had pull_timeout, so an answer within 20 s means the wake-up ended the wait, not
    // the time-out.
    EXPECT_EQ(running.get(), std::unexpected(StreamFailure{Kind::canceled, 0, {}}));
    EXPECT_EQ(lines, c.lines_before);
    EXPECT_TRUE(engine.wait_client_gone(1, 10s));
  }
}

TEST(EngineClient, CancelIsSeenBeforeEachLine) {
  FakeEngine engine;
  engine.on("/api/pull", {Reply::stream({Step::send("a\nb\nc\n")})});
  StopRequest cancel;
  // The handler requests a cancel at "a", and deliver sees it before handing over "b".
  const auto c = post(engine.address(), 10s, &cancel, [&](std::string_view) {
    cancel.request();
    return true;
  });
  EXPECT_EQ(c.result, std::unexpected(StreamFailure{Kind::canceled, 0, {}}));
  EXPECT_EQ(c.lines, std::vector<std::string>{"a"});
}

TEST(EngineClient, AStopEndsAnUnansweredQuestionAtOnce) {
  FakeEngine engine;
  engine.on("/api/version", {Reply::silent()});
  auto client = http_client(pull_timeout, engine.address());
  ASSERT_TRUE(client.has_value());
  StopRequest stop;
  auto asking = std::async(std::launch::async, [&] { return client->get("/api/version", &stop); });
  ASSERT_TRUE(engine.wait_requests("/api/version", 1, 10s));
  stop.request();
  // Bounded only so that a broken stop fails instead of hanging for the time-out.
  ASSERT_EQ(asking.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(asking.get(), std::unexpected(std::string("the request was canceled")));
  EXPECT_TRUE(engine.wait_client_gone(1, 10s));

  // A stop already requested ends the next question before it is sent.
  FakeEngine second;
  second.on("/api/version", {Reply::json("{}")});
  auto again = http_client(10s, second.address());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->get("/api/version", &stop), std::unexpected(std::string("the request was canceled")));
  EXPECT_TRUE(second.requests().empty());
}

TEST(EngineClient, GetReturnsStatusAndBody) {
  FakeEngine engine;
  // get treats any status as a reply, so the 500 comes back with its body.
  engine.on("/api/tags", {Reply::json(R"({"models":[]})", 500)});
  auto client = http_client(10s, engine.address());
  ASSERT_TRUE(client.has_value());
  const auto reply = client->get("/api/tags");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, R"({"models":[]})");
}

TEST(EngineClient, ABodyLongerThanTheCapFailsTheRequest) {
  const std::string too_long = "the reply is longer than 1048576 bytes";
  const std::string piece(65536, 'm');
  std::vector<Step> endless;
  // 20 pieces of 65536 bytes make 1310720 bytes, which goes past the 1048576 cap before the stall,
  // so the request fails on the cap well within its 10 s time-out.
  for (int i = 0; i < 20; ++i) endless.push_back(Step::send(piece));
  endless.push_back(Step::stall());
  struct Row {
    const char* name;
    Reply reply;
    std::expected<std::size_t, std::string> body_size;
  };
  const Row rows[] = {
      {"at the cap", Reply::json(std::string(max_body_bytes, 'm')), max_body_bytes},
      {"one byte more", Reply::json(std::string(max_body_bytes + 1, 'm')), std::unexpected(too_long)},
      // Chunked and never ending: refused at the cap, not at the time-out.
      {"endless", Reply::stream(endless), std::unexpected(too_long)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeEngine engine;
    engine.on("/api/tags", {row.reply});
    auto client = http_client(10s, engine.address());
    ASSERT_TRUE(client.has_value());
    const auto reply = client->get("/api/tags");
    if (row.body_size) {
      ASSERT_TRUE(reply.has_value()) << reply.error();
      EXPECT_EQ(reply->body.size(), *row.body_size);
    } else {
      EXPECT_EQ(reply, std::unexpected(row.body_size.error()));
    }
  }
}

TEST(EngineClient, NoDescriptorOfTheClientIsInherited) {
  // Whatever this process was started with stays; the client adds nothing.
  const std::vector<int> before = inheritable_fds();
  FakeEngine engine;
  engine.on("/api/pull", {Reply::stream({Step::send("line\n")})});
  auto client = http_client(10s, engine.address());
  ASSERT_TRUE(client.has_value());
  // Checked after the client is created, when the multi handle's descriptors exist.
  EXPECT_EQ(inheritable_fds(), before);
  StopRequest cancel;
  std::vector<int> during;
  ASSERT_TRUE(client
                  ->post_lines("/api/pull", "{}", cancel,
                               [&](std::string_view) {
                                 // Checked from inside the handler, while the transfer's socket is
                                 // open.
                                 during = inheritable_fds();
                                 return true;
                               })
                  .has_value());
  EXPECT_EQ(during, before);
}

}  // namespace
}  // namespace zelm::bootstrap
