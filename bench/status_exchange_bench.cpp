// One sidecarStatus through the bridge against the stand-in worker, compared
// in the same run with
//   - the floor: a raw loopback connect, the same request bytes, the reply
//     read until the worker closes, nothing else;
//   - a peer: libcurl making the same request on a fresh connection.
// The three are measured interleaved, round after round, so that drift in the
// machine's load hits all of them alike. Prints medians and both ratios
// (goal: bridge within 1.5x of the floor, and faster than libcurl), and, to
// show where the time goes, the bridge's own round trip for a command that
// does no I/O (dataDir).

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bridge_call.hpp"
#include "http/http.hpp"
#include "shell/app_state.hpp"
#include "shell/bridge.hpp"
#include "shell/commands.hpp"
#include "status/status.hpp"
#include "zelm/testing/bench.hpp"
#include "zelm/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace zelm;
using Clock = std::chrono::steady_clock;

namespace {

using bench::call;
using testing::die;
using testing::median;

std::size_t raw_status(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("raw connect failed");
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    die("raw send failed");
  }
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (!reply.starts_with("HTTP/1.1 200")) die("raw reply was not 200");
  return reply.size();
}

std::size_t append(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

class CurlPeer {
 public:
  CurlPeer(std::uint16_t port, const std::string& token) : easy_(curl_easy_init()) {
    url_ = "http://127.0.0.1:" + std::to_string(port) + "/status";
    headers_ = curl_slist_append(headers_, ("Authorization: Bearer " + token).c_str());
    headers_ = curl_slist_append(headers_, "Connection: close");
    headers_ = curl_slist_append(headers_, "Accept: application/json");
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);  // one connection per request, as ours
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, 1000L);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body_);
  }
  ~CurlPeer() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(easy_);
  }
  std::size_t get() {
    body_.clear();
    if (curl_easy_perform(easy_) != CURLE_OK) die("curl request failed");
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) die("curl reply was not 200");
    return body_.size();
  }

 private:
  CURL* easy_;
  curl_slist* headers_ = nullptr;
  std::string url_;
  std::string body_;
};

template <typename F>
double time_us(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  zelm::testing::pin_to_one_cpu();
  std::signal(SIGPIPE, SIG_IGN);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  curl_global_init(CURL_GLOBAL_DEFAULT);

  const testing::TempDir scratch("zelm-bench");
  const fs::path& folder = scratch.path();

  double bridge_median = 0, raw_median = 0, curl_median = 0, hop_median = 0;
  {
    shell::AppState state;
    state.data_folder = folder;
    shell::Bridge bridge(state, shell::build_command_table());
    // Wait for the worker's own view, as the panel's polling would.
    bench::start_worker(bridge, json::Value::object(),
                        [](const json::Value& view) { return view["state"] != "STARTING"; });
    const auto worker = shell::supervisor_for(state, std::nullopt)->worker_view();
    const std::uint16_t port = *worker.status_port;
    const std::string request =
        http::request_head(status::status_request(port, *worker.status_token, status::status_timeout));
    CurlPeer peer(port, *worker.status_token);

    std::vector<double> bridge_us, raw_us, curl_us, hop_us;
    for (int i = 0; i < rounds + rounds / 10; ++i) {
      const bool warm_up = i < rounds / 10;
      const double b = time_us([&] {
        auto view = call(bridge, "sidecarStatus", json::Value::object());
        if (!view || (*view)["state"] == "STARTING") die("a status poll failed");
      });
      const double r = time_us([&] { raw_status(port, request); });
      const double c = time_us([&] { peer.get(); });
      const double h = time_us([&] {
        if (!call(bridge, "dataDir", json::Value::object())) die("dataDir failed");
      });
      if (warm_up) continue;
      hop_us.push_back(h);
      bridge_us.push_back(b);
      raw_us.push_back(r);
      curl_us.push_back(c);
    }
    bridge_median = median(bridge_us);
    raw_median = median(raw_us);
    curl_median = median(curl_us);
    hop_median = median(hop_us);
    (void)call(bridge, "killSidecar", json::Value{{"graceMs", 5000}});
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  curl_global_cleanup();

  std::printf("rounds: %d (interleaved, medians)\n", rounds);
  std::printf("sidecarStatus through the bridge: %8.1f us\n", bridge_median);
  std::printf("raw loopback exchange (floor):    %8.1f us\n", raw_median);
  std::printf("libcurl, same request (peer):     %8.1f us\n", curl_median);
  std::printf("dataDir through the bridge (no I/O): %6.1f us\n", hop_median);
  const double to_floor = bridge_median / raw_median;
  const double to_curl = bridge_median / curl_median;
  std::printf("bridge / floor:   %.2f  (goal <= 1.50: %s)\n", to_floor, to_floor <= 1.5 ? "met" : "NOT met");
  std::printf("bridge / libcurl: %.2f  (goal <  1.00: %s)\n", to_curl, to_curl < 1.0 ? "met" : "NOT met");
  return 0;
}
