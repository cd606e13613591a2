// The headless mode, measured against references taken in the same run:
//   (a) dataDir through POST /api/invoke on one kept-alive connection, against
//       a trivial handler of the same server library that answers a constant
//       to the same request, run both with the server's own threading (one
//       internal polling thread; goal: within 1.5x) and with a thread per
//       connection;
//   (b) memory of `--headless` idle with no worker, as PSS from
//       /proc/<pid>/smaps_rollup (goal: at most 8 MiB), beside `--stdio`;
//   (c) bytes sent for a cold load of the page with Brotli accepted: the
//       printed address (index.html), every file it names and every font
//       its style sheet names (an upper bound: a browser fetches only the
//       font subsets it needs), beside the same files sent plain
//       (goal: at most 300 KiB).
//   (d) slow clients: the real app while 2,000 connections from 127.0.0.1
//       trickle one header byte per second each, and come back whenever the
//       server closes them: a fresh authenticated coreStatus (connect, call,
//       answer; goal: within 50 ms), `ctl coreStatus`, the app's thread count
//       (goal: at most 64) and its lines on standard error, beside the same
//       calls with no slow client.
// (a) is measured interleaved, round after round, so drift hits all alike;
// the medians are of single requests. (d) runs first, on every CPU: the
// others keep the benchmark on one. (e) runs the load of (d) on the server in
// this process, with one polling thread and with two.

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "process_tools.hpp"
#include "shell/app_state.hpp"
#include "shell/commands.hpp"
#include "shell/http/server.hpp"
#include "zelm/testing/bench.hpp"
#include "zelm/testing/processes.hpp"
#include "zelm/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace zelm;
using namespace std::chrono_literals;

namespace {

using testing::die;
using testing::HttpConnection;

constexpr int rounds = 15;
constexpr int per_round = 400;

// The reference: the same library, a constant answer sent once the request is
// complete (as the real server does), nothing else.
MHD_Result constant_handler(void*, MHD_Connection* connection, const char*, const char*, const char*,
                            const char*, size_t* upload_data_size, void** con_cls) {
  static int marker;
  if (*con_cls == nullptr) {
    *con_cls = &marker;
    return MHD_YES;
  }
  if (*upload_data_size > 0) {
    *upload_data_size = 0;
    return MHD_YES;
  }
  static const char body[] = "{\"ok\":\"/tmp/constant-answer-of-the-same-length-as-a-data-folder\"}\n";
  MHD_Response* response =
      MHD_create_response_from_buffer(sizeof body - 1, const_cast<char*>(body), MHD_RESPMEM_PERSISTENT);
  MHD_add_response_header(response, "Content-Type", "application/json");
  const MHD_Result r = MHD_queue_response(connection, 200, response);
  MHD_destroy_response(response);
  return r;
}

std::string invoke_request(std::uint16_t port, const std::string& token) {
  const std::string body = R"({"command":"dataDir","args":{}})";
  return "POST /api/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// Nanoseconds of each of `per_round` requests on one connection, appended to
// `samples` (per-request samples, so that a moment of load on this shared
// machine moves the median little).
void round_ns(HttpConnection& c, const std::string& request, std::vector<double>& samples) {
  for (int i = 0; i < per_round; ++i) {
    const long long start = testing::now_ns();
    const auto r = c.exchange(request);
    if (!r || r->status != 200) die("a request failed");
    samples.push_back(static_cast<double>(testing::now_ns() - start));
  }
}

void invoke_against_constant() {
  testing::TempDir folder;
  shell::AppState state;
  state.data_folder = folder.path();
  shell::Bridge bridge(state, shell::build_command_table());
  const std::string token(64, 'a');
  auto server = shell::http::Server::start(bridge, {.port = 0, .token = token});
  if (!server) die(server.error());

  const auto reference = [](unsigned flags) {
    MHD_Daemon* d = MHD_start_daemon(flags, 0, nullptr, nullptr, &constant_handler, nullptr, MHD_OPTION_END);
    if (d == nullptr) die("cannot start a reference server");
    return d;
  };
  MHD_Daemon* per_connection = reference(MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL_INTERNAL_THREAD);
  MHD_Daemon* one_thread = reference(MHD_USE_AUTO_INTERNAL_THREAD);
  const auto port_of = [](MHD_Daemon* d) { return MHD_get_daemon_info(d, MHD_DAEMON_INFO_BIND_PORT)->port; };

  struct Target {
    HttpConnection connection;
    std::string request;
    std::vector<double> samples = {};
  };
  Target targets[] = {
      {HttpConnection((*server)->port()), invoke_request((*server)->port(), token)},
      {HttpConnection(port_of(per_connection)), invoke_request(port_of(per_connection), token)},
      {HttpConnection(port_of(one_thread)), invoke_request(port_of(one_thread), token)},
  };
  for (Target& t : targets) {
    const int one = 1;
    ::setsockopt(t.connection.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    round_ns(t.connection, t.request, t.samples);  // warm up
    t.samples.clear();
  }
  for (int r = 0; r < rounds; ++r)
    for (Target& t : targets) round_ns(t.connection, t.request, t.samples);
  MHD_stop_daemon(per_connection);
  MHD_stop_daemon(one_thread);
  const double ours = testing::median(targets[0].samples), same = testing::median(targets[1].samples),
               single = testing::median(targets[2].samples);
  std::printf(
      "(a) dataDir via POST /api/invoke, kept alive: %.1f us; constant handler, one polling thread: %.1f us, "
      "ratio %.2fx (goal <= 1.5x); constant handler, thread per connection: %.1f us, ratio %.2fx\n",
      ours / 1000, single / 1000, ours / single, same / 1000, ours / same);
}

// The PSS of the app once it has settled; `ready` waits until it serves.
long settled_pss(testing::Child& app) {
  // Let start-up's transient pages go; then take the smallest of a few reads.
  long best = -1;
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(100ms);  // spacing between samples, not synchronisation
    const long v = testing::pss_kib(app.pid());
    if (best < 0 || (v > 0 && v < best)) best = v;
  }
  return best;
}

std::string exe() { return (fs::path(ZELM_BIN_DIR) / "ravilo-worker-ui").string(); }

void memory() {
  testing::TempDir home_a, home_b;
  testing::Child headless({exe(), "--headless", "--port", "0"}, {"HOME=" + home_a.path().string()});
  if (!headless.first_line()) die("the headless app printed no address");
  const long h = settled_pss(headless);
  headless.signal(SIGTERM);
  if (headless.wait_exit(30s) != 0) die("the headless app did not end cleanly");

  // The stdio mode, idle after one answered request, as the reference.
  testing::Child stdio({exe(), "--stdio"}, {"HOME=" + home_b.path().string()}, true);
  const std::string line = "{\"id\":1,\"command\":\"dataDir\"}\n";
  if (::write(stdio.input(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    die("cannot write to the stdio app");
  if (!stdio.first_line()) die("the stdio app did not answer");
  const long s = settled_pss(stdio);
  std::printf("(b) PSS idle, no worker: --headless %.2f MiB (goal <= 8 MiB); --stdio %.2f MiB; ratio %.2fx\n",
              h / 1024.0, s / 1024.0, static_cast<double>(h) / static_cast<double>(s));
}

// The port and token of the address a headless app printed.
std::pair<std::uint16_t, std::string> printed_address(testing::Child& app) {
  const auto url = app.first_line();
  if (!url) die("the headless app printed no address");
  std::smatch m;
  if (!std::regex_match(*url, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))")))
    die("unexpected address line");
  return {static_cast<std::uint16_t>(std::stoi(m[1])), m[2]};
}

struct Load {
  std::size_t bytes = 0;
  std::size_t files = 0;
};

// Fetches every path on one connection; counts the bytes the server sent
// (status lines, headers and bodies).
Load load(std::uint16_t port, const std::vector<std::string>& paths, bool brotli) {
  HttpConnection c(port);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string extra =
      brotli ? "Accept-Encoding: gzip, deflate, br\r\n" : "Accept-Encoding: identity\r\n";
  Load result;
  for (const auto& path : paths) {
    const auto r = c.exchange("GET " + path + " HTTP/1.1\r\n" + host + extra + "\r\n");
    if (!r || r->status != 200) die("cannot load " + path);
    ++result.files;
  }
  result.bytes = c.bytes_received();
  return result;
}

void cold_load() {
  testing::TempDir home;
  testing::Child app({exe(), "--headless", "--port", "0"}, {"HOME=" + home.path().string()});
  const auto [port, token] = printed_address(app);

  // The files a first visit asks for: the page, what it names, and the fonts
  // its style sheets name (read plain, on a connection not counted).
  std::vector<std::string> paths = {"/?token=" + token};
  {
    HttpConnection c(port);
    const std::string head = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    const auto index = c.exchange("GET /" + head);
    if (!index || index->status != 200) die("no index.html");
    std::set<std::string> seen;
    const std::regex named(R"re((?:src|href)="\.?(/assets/[^"]+)")re");
    for (std::sregex_iterator it(index->body.begin(), index->body.end(), named), end; it != end; ++it) {
      const std::string path = (*it)[1];
      if (!seen.insert(path).second) continue;
      paths.push_back(path);
      if (!path.ends_with(".css")) continue;
      const auto css = c.exchange("GET " + path + head);
      if (!css || css->status != 200) die("no style sheet");
      const std::regex font(R"re(url\(\.?/?(?:assets/)?([^)"']+\.woff2)\))re");
      for (std::sregex_iterator f(css->body.begin(), css->body.end(), font); f != end; ++f) {
        const std::string font_path = "/assets/" + (*f)[1].str();
        if (seen.insert(font_path).second) paths.push_back(font_path);
      }
    }
  }
  const Load br = load(port, paths, true);
  const Load plain = load(port, paths, false);
  std::printf(
      "(c) cold load, %zu files: %.1f KiB with Brotli (goal <= 300 KiB); %.1f KiB plain; ratio %.2f\n",
      br.files, br.bytes / 1024.0, plain.bytes / 1024.0,
      static_cast<double>(br.bytes) / static_cast<double>(plain.bytes));
  app.signal(SIGTERM);
  (void)app.wait_exit(30s);
}

}  // namespace

// How many threads the process has now.
int thread_count(pid_t pid) {
  const std::string status = testing::read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("\nThreads:");
  return at == std::string::npos ? -1 : std::stoi(status.substr(at + 9));
}

// A loopback connection that has sent the head of a request and goes on
// sending one more header byte whenever asked; -1 when it cannot connect.
int open_trickler(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Sample {
  std::vector<double> fresh_ms;  // connect, call, answer
  std::vector<double> ctl_ms;    // when the app's home is given
  int ctl_failures = 0;
};

double most(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }
double p90(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() * 9 / 10];
}
std::string shown(const std::vector<double>& ms) {
  char text[160];
  std::snprintf(text, sizeof text, "%.2f ms median, %.2f ms at the 90th percentile, %.2f ms at most",
                testing::median(ms), p90(ms), most(ms));
  return text;
}

// `count` fresh connections, one coreStatus each, `spacing` apart; then, for
// the app living in `home`, `ctl coreStatus` three times.
Sample measure_calls(std::uint16_t port, const std::string& token, std::optional<std::string> home, int count,
                     std::chrono::milliseconds spacing) {
  Sample sample;
  const std::string body = R"({"command":"coreStatus","args":{}})";
  const std::string request =
      "POST /api/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " +
      token + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  for (int i = 0; i < count; ++i) {
    const long long start = testing::now_ns();
    HttpConnection c(port);
    const auto r = c.exchange(request, 10s);
    if (!r || r->status != 200 || r->body != "{\"ok\":null}\n") die("a fresh coreStatus failed");
    sample.fresh_ms.push_back(static_cast<double>(testing::now_ns() - start) / 1e6);
    std::this_thread::sleep_for(spacing);  // pacing between samples
  }
  for (int i = 0; home && i < 3; ++i) {
    const long long start = testing::now_ns();
    testing::Child ctl({exe(), "ctl", "coreStatus"}, {"HOME=" + *home});
    if (ctl.wait_exit(30s) != 0 || ctl.out() != "null\n") ++sample.ctl_failures;
    sample.ctl_ms.push_back(static_cast<double>(testing::now_ns() - start) / 1e6);
  }
  return sample;
}

// Slow clients of a server on 127.0.0.1: each sends a request head, then a
// header byte per second; one the server closed is opened again at its next
// turn, so that `count` are always trying.
class SlowClients {
 public:
  static constexpr int count = 2000;

  SlowClients(std::uint16_t port, std::function<void()> each_tick)
      : head_("POST /api/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n"),
        fds_(count, -1),
        started_(count, false) {
    thread_ = std::thread([this, port, each_tick = std::move(each_tick)] {
      constexpr int ticks_per_second = 10;
      for (long tick = 0; !stop_; ++tick) {
        for (int i = static_cast<int>(tick % ticks_per_second); i < count; i += ticks_per_second)
          turn(i, port);
        each_tick();
        std::this_thread::sleep_for(
            std::chrono::milliseconds(1000 / ticks_per_second));  // the trickle's pace
      }
    });
    std::this_thread::sleep_for(3s);  // every slow client has opened and sent its head
  }
  ~SlowClients() {
    stop_ = true;
    thread_.join();
    for (const int fd : fds_)
      if (fd >= 0) ::close(fd);
  }

  [[nodiscard]] long reopened() const { return reopened_; }

 private:
  void turn(int i, std::uint16_t port) {
    if (fds_[i] < 0) {
      fds_[i] = open_trickler(port);
      started_[i] = false;
      return;
    }
    pollfd p{.fd = fds_[i], .events = POLLIN, .revents = 0};
    char c;
    const bool ended = ::poll(&p, 1, 0) > 0 && ::recv(fds_[i], &c, 1, MSG_DONTWAIT) <= 0;
    const std::string_view bytes = started_[i] ? std::string_view("x") : std::string_view(head_);
    if (!ended && ::send(fds_[i], bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
      started_[i] = true;
    } else if (started_[i] || ended) {
      ::close(fds_[i]);
      fds_[i] = -1;
      ++reopened_;
    }
  }

  const std::string head_;
  std::vector<int> fds_;
  std::vector<bool> started_;
  std::atomic<bool> stop_ = false;
  std::atomic<long> reopened_ = 0;
  std::thread thread_;
};

void raise_file_limit() {
  // The benchmark holds the slow connections itself: room for them.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur < SlowClients::count + 256)
    die("cannot raise the limit of open files");
}

void slow_clients_of_the_app() {
  testing::TempDir home;
  const std::string home_path = home.path().string();
  testing::Child app({exe(), "--headless", "--port", "0"}, {"HOME=" + home_path});
  const auto [port, token] = printed_address(app);

  const Sample calm = measure_calls(port, token, home_path, 50, 20ms);
  std::atomic<int> most_threads = 0;
  std::atomic<long> most_pss = 0;
  Sample busy;
  double churn = 0, seconds = 0;
  {
    SlowClients slow(port, [&] {
      most_threads = std::max(most_threads.load(), thread_count(app.pid()));
      most_pss = std::max(most_pss.load(), testing::pss_kib(app.pid()));
    });
    const long before = slow.reopened();
    const auto start = std::chrono::steady_clock::now();
    busy = measure_calls(port, token, home_path, 50, 100ms);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    churn = static_cast<double>(slow.reopened() - before) / seconds;
  }
  app.signal(SIGTERM);
  if (app.wait_exit(60s) != 0) die("the headless app did not end cleanly");
  std::vector<std::string> http_lines;
  std::istringstream err(app.err());
  for (std::string line; std::getline(err, line);)
    if (line.starts_with("[zelm] http:")) http_lines.push_back(line);
  std::printf(
      "(d) with %d slow clients from 127.0.0.1 (%.0f closed by the server and opened again per second): a "
      "fresh coreStatus %s (goal <= 50 ms); with none: %s; ratio of the medians %.2fx. `ctl coreStatus`: "
      "%.0f ms at most, %d failed (none: %.0f ms). The app's threads: at most %d (goal <= 64); its PSS at "
      "most %.1f MiB. Its http lines on standard error over %.0f s: %zu\n",
      SlowClients::count, churn, shown(busy.fresh_ms).c_str(), shown(calm.fresh_ms).c_str(),
      testing::median(busy.fresh_ms) / testing::median(calm.fresh_ms), most(busy.ctl_ms),
      busy.ctl_failures + calm.ctl_failures, most(calm.ctl_ms), most_threads.load(), most_pss / 1024.0,
      seconds + 3, http_lines.size());
  for (const auto& line : http_lines) std::printf("    %s\n", line.c_str());
}

// The same load on the server in this process, with one polling thread and
// with a pool of two.
void slow_clients_by_threads() {
  testing::TempDir folder;
  shell::AppState state;
  state.data_folder = folder.path();
  shell::Bridge bridge(state, shell::build_command_table());
  const std::string token(64, 'a');
  for (const unsigned threads : {1u, 2u}) {
    auto server = shell::http::Server::start(bridge, {.port = 0, .token = token, .threads = threads});
    if (!server) die(server.error());
    Sample busy;
    {
      SlowClients slow((*server)->port(), [] {});
      busy = measure_calls((*server)->port(), token, std::nullopt, 50, 100ms);
    }
    std::printf(
        "(e) the server in this process with %u polling thread%s, %d slow clients: a fresh coreStatus %s\n",
        threads, threads == 1 ? "" : "s", SlowClients::count, shown(busy.fresh_ms).c_str());
  }
}

int main() {
  raise_file_limit();
  slow_clients_of_the_app();
  slow_clients_by_threads();
  testing::pin_to_one_cpu();
  invoke_against_constant();
  memory();
  cold_load();
  return 0;
}
