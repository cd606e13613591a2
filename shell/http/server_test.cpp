// The headless server in-process: a client that stops sending cannot hold its
// connection past the time-out, and a call is still answered meanwhile.

#include "shell/http/server.hpp"

#include <gtest/gtest.h>

#include <future>

#include "process_tools.hpp"
#include "shell/app_state.hpp"
#include "shell/commands.hpp"
#include "zelm/testing/temp_dir.hpp"

namespace zelm::shell::http {
namespace {

using namespace std::chrono_literals;
using zelm::testing::HttpConnection;

const std::string token(64, 'a');

std::string data_dir_call(std::uint16_t port) {
  const std::string body = R"({"command":"dataDir","args":{}})";
  return "POST /api/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// A server of the real commands whose requests must arrive within a second.
class QuickServer : public ::testing::Test {
 protected:
  void SetUp() override {
    state.data_folder = folder.path();
    auto started = Server::start(bridge, {.port = 0, .token = token, .request_time = 1s});
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    port = server->port();
  }

  zelm::testing::TempDir folder;
  AppState state;
  Bridge bridge{state, build_command_table()};
  std::unique_ptr<Server> server;
  std::uint16_t port = 0;
};

TEST_F(QuickServer, ClosesAConnectionThatStopsSendingAfterTheTimeOut) {
  const std::string call = data_dir_call(port);

  struct Case {
    const char* name;
    std::string sent;  // what the client sends before it goes quiet
    bool answered;     // whether that much is a whole request
  };
  const Case cases[] = {
      {"nothing at all", "", false},
      {"half a request line", "POST /api/inv", false},
      {"headers without their end", call.substr(0, call.find("Content-Type")), false},
      {"half the announced body", call.substr(0, call.size() - 10), false},
      {"a whole request, then nothing (kept alive)", call, true},
  };
  std::vector<std::unique_ptr<HttpConnection>> quiet;
  for (const Case& c : cases) {
    quiet.push_back(std::make_unique<HttpConnection>(port));
    if (c.answered) {
      const auto reply = quiet.back()->exchange(c.sent);
      ASSERT_TRUE(reply) << c.name;
      EXPECT_EQ(reply->status, 200) << c.name;
    } else if (!c.sent.empty()) {
      ASSERT_EQ(::send(quiet.back()->fd(), c.sent.data(), c.sent.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(c.sent.size()))
          << c.name;
    }
  }
  // While they hold their connections, a fresh call is answered.
  HttpConnection fresh(port);
  const auto reply = fresh.exchange(call, 5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "{\"ok\":\"" + folder.path().string() + "\"}\n");
  for (std::size_t i = 0; i < quiet.size(); ++i)
    EXPECT_TRUE(quiet[i]->closed_by_server(10s)) << cases[i].name << " was not closed";
}

// Bytes that keep coming do not keep a request alive: it must arrive whole
// within its time, while a fresh call is answered meanwhile.
TEST_F(QuickServer, ATricklingRequestIsClosedAtItsDeadline) {
  HttpConnection slow(port);
  const std::string head = "POST /api/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  ASSERT_EQ(::send(slow.fd(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // A header byte every 100 ms: far inside any idle time-out, never a whole request.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  bool closed = false;
  int sent = 0;
  while (!closed && std::chrono::steady_clock::now() < give_up) {
    closed = ::send(slow.fd(), "x", 1, MSG_NOSIGNAL) != 1 || slow.closed_by_server(100ms);
    ++sent;
  }
  EXPECT_TRUE(closed) << "still open after " << sent << " bytes";
  EXPECT_GE(sent, 5);
  HttpConnection fresh(port);
  const auto reply = fresh.exchange(data_dir_call(port), 5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

// Over the cap of one address, its oldest connection that runs no call makes
// room for the newcomer; a connection whose call runs is never cut.
TEST(HeadlessServer, AFreshClientGetsInByClosingTheOldestIdleConnection) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  CommandTable table;
  table.add("hold", {Mode::synchronous, [&](AppState&, const Args&) -> CommandResult {
                       holding.set_value();
                       released.wait();
                       return ok_text("held");
                     }});
  table.add("read", {Mode::read, [](AppState&, const Args&) -> CommandResult { return ok_text("read"); }});
  AppState state;
  Bridge bridge(state, std::move(table));
  auto server =
      Server::start(bridge, {.port = 0, .token = token, .max_connections = 8, .max_per_address = 2});
  ASSERT_TRUE(server) << server.error();
  const std::uint16_t port = (*server)->port();
  const auto call = [&](const std::string& command) {
    const std::string body = R"({"command":")" + command + R"("})";
    return "POST /api/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nAuthorization: Bearer " + token +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  HttpConnection busy(port);
  const std::string hold = call("hold");
  ASSERT_EQ(::send(busy.fd(), hold.data(), hold.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hold.size()));
  ASSERT_EQ(holding.get_future().wait_for(10s), std::future_status::ready);
  HttpConnection idle(port);
  HttpConnection fresh(port);
  const auto read = fresh.exchange(call("read"), 10s);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->body, "{\"ok\":\"read\"}\n");
  EXPECT_TRUE(idle.closed_by_server(10s));
  EXPECT_FALSE(busy.closed_by_server(0ms));
  release.set_value();
  const auto held = busy.read_response(10s);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->body, "{\"ok\":\"held\"}\n");
}

}  // namespace
}  // namespace zelm::shell::http
