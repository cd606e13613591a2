// How fast a cancel ends a model download whose engine has stalled mid-way,
// against an engine that ends the stream itself (it closes the connection):
// the same client, the same exchange, measured interleaved. Without the
// stop request waking the transfer, a stalled download would wait for its
// 30-minute time-out.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "bootstrap/engine_client.hpp"
#include "zelm/testing/bench.hpp"
#include "zelm/testing/loopback.hpp"

using namespace zelm;
using Clock = std::chrono::steady_clock;

namespace {

using zelm::testing::die;
using zelm::testing::median;

constexpr int rounds = 30;

// One download that receives one progress line and then stalls; ended either
// by the cancel flag or by the engine closing the connection. Returns the
// milliseconds from that moment until the client has returned.
double one_round(int listener, const std::string& address, bool by_cancel) {
  auto client = bootstrap::http_client(bootstrap::pull_timeout, address);
  if (!client) die(client.error());
  bootstrap::StopRequest cancel;
  std::promise<void> got_line;
  bool first = true;
  auto running = std::async(std::launch::async, [&] {
    return client->post_lines("/api/pull", R"({"name":"lfm3:latest","stream":true})", cancel,
                              [&](std::string_view) {
                                if (first) got_line.set_value();
                                first = false;
                                return true;
                              });
  });
  const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) die("accept failed");
  std::string request;
  char buf[4096];
  while (request.find("\"stream\":true}") == std::string::npos) {
    const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n <= 0) die("the request did not arrive");
    request.append(buf, static_cast<std::size_t>(n));
  }
  const std::string line = "{\"status\":\"pulling manifest\"}\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", line.size());
  const std::string reply =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + line + "\r\n";
  if (::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) {
    die("send failed");
  }
  if (got_line.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    die("the progress line never arrived");
  }
  const auto t0 = Clock::now();
  if (by_cancel) {
    cancel.request();
  } else {
    ::shutdown(conn, SHUT_RDWR);
  }
  const auto result = running.get();
  const auto t1 = Clock::now();
  ::close(conn);
  using Kind = bootstrap::StreamFailure::Kind;
  if (result || result.error().kind != (by_cancel ? Kind::canceled : Kind::read)) die("unexpected outcome");
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

}  // namespace

int main() {
  std::uint16_t port = 0;
  const int listener = zelm::testing::listen_loopback(port, 4);
  if (listener < 0) die("cannot listen on loopback");
  const std::string address = "http://127.0.0.1:" + std::to_string(port);
  std::vector<double> canceled, closed;
  for (int i = 0; i < rounds; ++i) {
    canceled.push_back(one_round(listener, address, true));
    closed.push_back(one_round(listener, address, false));
  }
  ::close(listener);
  const double c = median(canceled), r = median(closed);
  std::printf("stalled download, %d rounds each (medians):\n", rounds);
  std::printf("  cancel to return:          %8.3f ms (max %.3f ms)\n", c,
              *std::max_element(canceled.begin(), canceled.end()));
  std::printf("  engine close to return:    %8.3f ms (reference)\n", r);
  std::printf("  cancel / reference:        %8.1f x\n", c / r);
  std::printf("  cancel / 1800 s time-out:  %8.2e\n", c / 1800000.0);
  return 0;
}
