// The headless mode, measured against references taken in the same run:
//   (a) dataDir through POST /api/invoke on one kept-alive connection, against
//       a trivial handler of the same server library that answers a constant
//       to the same request (goal: within 1.5x), run both with the server's
//       own threading (a thread per connection) and with one epoll thread;
//   (b) memory of `--headless` idle with no worker, as PSS from
//       /proc/<pid>/smaps_rollup (goal: at most 8 MiB), beside `--stdio`;
//   (c) bytes sent for a cold load of the page with Brotli accepted: the
//       printed address (index.html), every file it names and every font
//       its style sheet names (an upper bound: a browser fetches only the
//       font subsets it needs), beside the same files sent plain
//       (goal: at most 300 KiB).
// (a) is measured interleaved, round after round, so drift hits all alike;
// the medians are of single requests.

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cstdio>
#include <regex>
#include <set>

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
  MHD_Daemon* one_thread = reference(MHD_USE_EPOLL_INTERNAL_THREAD);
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
      "(a) dataDir via POST /api/invoke, kept alive: %.1f us; constant handler, thread per connection: "
      "%.1f us, ratio %.2fx (goal <= 1.5x); constant handler, one epoll thread: %.1f us, ratio %.2fx\n",
      ours / 1000, same / 1000, ours / same, single / 1000, ours / single);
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
  const auto url = app.first_line();
  if (!url) die("the headless app printed no address");
  std::smatch m;
  if (!std::regex_match(*url, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))")))
    die("unexpected address line");
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
  const std::string token = m[2];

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

int main() {
  testing::pin_to_one_cpu();
  invoke_against_constant();
  memory();
  cold_load();
  return 0;
}
