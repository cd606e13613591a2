// The headless server in-process: a client that stops sending cannot hold its
// connection past the time-out, and a call is still answered meanwhile.

#include "shell/http/server.hpp"

#include <gtest/gtest.h>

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

TEST(HeadlessServer, ClosesAConnectionThatStopsSendingAfterTheTimeOut) {
  zelm::testing::TempDir folder;
  AppState state;
  state.data_folder = folder.path();
  Bridge bridge(state, build_command_table());
  auto server = Server::start(bridge, {.port = 0, .token = token, .timeout_seconds = 1});
  ASSERT_TRUE(server) << server.error();
  const std::uint16_t port = (*server)->port();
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

}  // namespace
}  // namespace zelm::shell::http
