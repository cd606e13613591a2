// Peak memory under outside input that never ends a line or a body: a worker writing 1 GiB without a
// line feed, the engine's progress stream without a line feed, and an endless model list. Each case
// runs in a fresh process (the peak is a high-water mark); the process reads its own VmHWM from
// /proc/self/status when idle and again after the case, and the growth must stay under 64 MiB.
//
//   memory_bench            runs every case
//   memory_bench <case>     runs one case in this process and prints "<idle KiB> <peak KiB>"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bootstrap/engine_client.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/threads.hpp"
#include "zelm/testing/bench.hpp"
#include "zelm/testing/helper_process.hpp"
#include "zelm/testing/loopback.hpp"
#include "zelm/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace zelm;
using Clock = std::chrono::steady_clock;
using zelm::testing::die;

namespace {

constexpr long long gib = 1LL << 30;
constexpr long long limit_kib = 64 * 1024;

long long vm_hwm_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long long value = 0;
  while (status >> key) {
    if (key == "VmHWM:" && status >> value) return value;
    status.ignore(4096, '\n');
  }
  die("no VmHWM in /proc/self/status");
}

// A loopback server that answers one request with a head and then `total` bytes of 'x', never a line
// feed, until the client goes away.
class EndlessServer {
 public:
  explicit EndlessServer(long long total) {
    listen_fd_ = zelm::testing::listen_loopback(port_);
    if (listen_fd_ < 0) die("cannot listen on loopback");
    thread_ = std::thread([this, total] { serve(total); });
  }
  ~EndlessServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  EndlessServer(const EndlessServer&) = delete;
  EndlessServer& operator=(const EndlessServer&) = delete;

  [[nodiscard]] std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve(long long total) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nConnection: close\r\n\r\n";
    const std::string block(1 << 20, 'x');
    bool ok = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
    for (long long sent = 0; ok && sent < total;) {
      const ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
      ok = n > 0;
      if (ok) sent += n;
    }
    ::close(fd);
  }

  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::thread thread_;
};

std::uint64_t size_on_disk(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// A worker that writes 1 GiB on standard output without a line feed; done when the log holds it all.
void worker_line() {
  const zelm::testing::TempDir folder("zelm-memory-bench");
  supervisor::Config config;
  config.data_folder = folder.path();
  config.program = "/bin/sh";
  config.args = {"-c", "head -c 1073741824 /dev/zero | tr '\\000' x"};
  config.max_restarts = 0;
  auto s = supervisor::Supervisor::spawn(config);
  if (!s) die("spawn failed: " + s.error().message);
  const fs::path log = *(*s)->control_status().log_path;
  // The log grows with no event to wait on: look at its size now and then.
  const auto deadline = Clock::now() + std::chrono::minutes(5);
  while (size_on_disk(log) < static_cast<std::uint64_t>(gib)) {
    if (Clock::now() > deadline) die("the worker's output never reached the log");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  (*s)->kill(5000);
  if (!supervisor::wait_for_threads_ended(std::chrono::seconds(30))) die("readers did not end");
}

// The download's progress stream: 4 GiB without a line feed.
void progress_line() {
  const EndlessServer engine(4 * gib);
  auto client = bootstrap::http_client(std::chrono::seconds(60), engine.address());
  if (!client) die(client.error());
  bootstrap::StopRequest never;
  const auto result = client->post_lines("/api/pull", "{}", never, [](std::string_view) { return true; });
  if (result) die("an endless progress line was read to its end");
  std::fprintf(stderr, "progress-line: %s\n", result.error().text.c_str());
}

// The model list: 4 GiB of body.
void model_list() {
  const EndlessServer engine(4 * gib);
  auto client = bootstrap::http_client(bootstrap::tags_timeout, engine.address());
  if (!client) die(client.error());
  const auto reply = client->get("/api/tags");
  if (reply) die("an endless model list was read to its end");
  std::fprintf(stderr, "model-list: %s\n", reply.error().c_str());
}

struct Case {
  const char* name;
  std::function<void()> run;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"worker-line", worker_line}, {"progress-line", progress_line}, {"model-list", model_list}};
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc == 2) {
    for (const Case& c : cases()) {
      if (c.name != std::string(argv[1])) continue;
      const long long idle = vm_hwm_kib();
      c.run();
      std::printf("%lld %lld\n", idle, vm_hwm_kib());
      return 0;
    }
    die(std::string("no case ") + argv[1]);
  }
  bool all_within = true;
  std::printf("%-14s %10s %10s %10s\n", "case", "idle MiB", "peak MiB", "growth MiB");
  for (const Case& c : cases()) {
    const auto child = zelm::testing::start_helper({"/proc/self/exe", c.name});
    if (child.pid < 0) die("cannot start a case");
    const std::string out =
        zelm::testing::read_output(child.out, 256, Clock::now() + std::chrono::minutes(10));
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.out);
    long long idle = 0, peak = 0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(out.c_str(), "%lld %lld", &idle, &peak) != 2)
      die(std::string("case ") + c.name + " failed");
    const bool within = peak - idle < limit_kib;
    all_within = all_within && within;
    std::printf("%-14s %10.1f %10.1f %10.1f  %s\n", c.name, idle / 1024.0, peak / 1024.0,
                (peak - idle) / 1024.0, within ? "within 64 MiB" : "OVER 64 MiB");
  }
  return all_within ? 0 : 1;
}
