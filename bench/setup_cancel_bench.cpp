// How fast a cancel ends a model download whose engine has stalled mid-way,
// against an engine that ends the download itself, measured interleaved:
//   - the client alone: the cancel's stop request against the engine closing
//     the connection (the same client, the same exchange);
//   - a whole setup run through its manager, from cancel() until the run has
//     ended, against the engine ending the download stream (the run then asks
//     once more and ends).
// Without the stop request waking the transfer, the wait inside the download
// library would only end at its next time-out check.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bootstrap/bootstrap.hpp"
#include "bootstrap/engine_client.hpp"
#include "zelm/testing/bench.hpp"
#include "zelm/testing/fake_engine.hpp"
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

using zelm::testing::FakeEngine;
using zelm::testing::Reply;
using zelm::testing::Step;

// Waits until the run has counted the download's first bytes.
void wait_downloading(const bootstrap::SetupManager& manager) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!manager.status().downloaded_bytes) {
    if (Clock::now() > deadline) die("the download never started");
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// One setup run through the manager whose download got its first line; ended
// by cancel() or by the engine ending the download. Returns the milliseconds
// from that moment until the run has ended.
double one_setup_round(FakeEngine& engine, bool by_cancel, std::size_t& holds) {
  const std::string first = "{\"status\":\"pulling 6a0746a1ec1a\",\"completed\":1,\"total\":10}\n";
  engine.on("/api/pull", {Reply::stream({Step::send(first), by_cancel ? Step::stall() : Step::hold()})});
  bootstrap::SetupManager manager({.engine_address = engine.address(),
                                   .find_executable = [] { return std::filesystem::path("/bin/true"); }});
  if (!manager.start()) die("setup did not start");
  wait_downloading(manager);
  if (!by_cancel && !engine.wait_holding(++holds, std::chrono::seconds(10))) die("the engine never held");
  const auto t0 = Clock::now();
  if (by_cancel) {
    manager.cancel();
  } else {
    engine.release();
  }
  if (!manager.wait_idle(std::chrono::seconds(10))) die("the run did not end");
  const auto t1 = Clock::now();
  const auto phase = manager.status().phase;
  if (phase != (by_cancel ? bootstrap::Phase::canceled : bootstrap::Phase::error)) die("unexpected outcome");
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

void report(const char* what, const char* reference, std::vector<double>& measured,
            std::vector<double>& ref) {
  const double c = median(measured), r = median(ref);
  std::printf("%s, %d rounds each (medians):\n", what, rounds);
  std::printf("  cancel to return:          %8.3f ms (max %.3f ms)\n", c,
              *std::max_element(measured.begin(), measured.end()));
  std::printf("  %-26s %8.3f ms (reference)\n", reference, r);
  std::printf("  cancel / reference:        %8.1f x\n", c / r);
  std::printf("  cancel / 1800 s time-out:  %8.2e\n", c / 1800000.0);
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
  report("stalled download, the client alone", "engine close to return:", canceled, closed);

  FakeEngine engine;
  engine.on("/api/version", {Reply::json(R"({"version":"0"})")});
  engine.on("/api/tags", {Reply::json(R"({"models":[]})")});
  std::vector<double> run_canceled, run_ended;
  std::size_t holds = 0;
  for (int i = 0; i < rounds; ++i) {
    run_canceled.push_back(one_setup_round(engine, true, holds));
    run_ended.push_back(one_setup_round(engine, false, holds));
  }
  report("stalled download, a whole setup run", "engine end to run end:", run_canceled, run_ended);
  return 0;
}
