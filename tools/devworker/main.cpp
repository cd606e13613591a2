// ravilo-worker (stand-in): keeps the worker contract of the real executable
// with no network at all, so the app and its tests have a worker to drive.
// See README.md for the environment it reads.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "api.hpp"
#include "config.hpp"
#include "output.hpp"
#include "process.hpp"
#include "server.hpp"

// Used to list every variable name in environment_report.
extern char** environ;

namespace {

using namespace zelm::devworker;

// Has the EnvLookup shape, so read_config can take it directly; a variable that is set but empty
// gives an empty string.
std::optional<std::string> getenv_value(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void complain(const std::string& text) { write_all(STDERR_FILENO, "devworker: " + text + "\n"); }

// Also true for an empty string.
bool lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// One JSON line describing the launch, for tests that check what the worker
// was given. Secrets are described, never copied.
std::string environment_report(const Config& config, std::uint64_t launch, int argc) {
  // ordered_json keeps insertion order, so the fields of the line come out in a fixed order.
  nlohmann::ordered_json r;
  r["pid"] = ::getpid();
  r["launch"] = launch;
  r["args"] = argc - 1;
  r["statusToken"]["length"] = config.status_token.size();
  r["statusToken"]["lowerHex"] = lower_hex(config.status_token);
  // Only the token's length, its hex check and digest_hex of it are written, never the token
  // itself.
  r["statusToken"]["digest"] = digest_hex(config.status_token);
  r["enrollToken"] = getenv_value("ENROLL_TOKEN").has_value();
  nlohmann::ordered_json vars = nlohmann::ordered_json::object();
  for (const char* name :
       {"DEVICE_KEY_PATH", "SIDECAR_CONTROL_STDIN", "CONTROL_PLANE_URL", "BACKEND", "WORKER_VRAM_MB",
        "MODEL_CACHE_QUOTA_BYTES", "OLLAMA_MODEL", "WORKER_MODELS", "OLLAMA_HOST", "MODEL_DIR"}) {
    if (auto v = getenv_value(name)) vars[name] = *v;
  }
  r["vars"] = std::move(vars);
  // Every name, never a value: tests check what reached the worker without a secret being copied.
  std::set<std::string> names;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // The name is the text before the first '='; an entry with no '=' is kept whole.
    names.emplace(entry.substr(0, entry.find('=')));
  }
  r["names"] = names;
  int parent_death_signal = 0;
  (void)::prctl(PR_GET_PDEATHSIG, &parent_death_signal);
  // Reports the parent-death signal that remains after outlive_app may have cleared it; 0 means
  // none is set.
  r["parentDeathSignal"] = parent_death_signal;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) != nullptr) r["cwd"] = cwd;
  // The replace handler keeps invalid UTF-8 in values or in the working directory from throwing
  // during dump.
  return r.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The deadline is measured from start_ns, so startup work does not delay it. The thread holds
// config by reference, which stays valid because main never gets past read_control. exit_now runs
// only if exit_by_signal returns.
void schedule_exit(const Config& config, std::uint64_t launch, std::uint64_t start_ns) {
  auto after = exit_after_for_launch(config, launch);
  if (!after) return;
  std::thread([&config, start_ns, ms = *after] {
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(start_ns)) +
                                  std::chrono::milliseconds(ms));
    if (config.exit_signal) exit_by_signal(*config.exit_signal);
    exit_now(config.exit_code);
  }).detach();
}

// "shutdown" on standard input ends the worker; so does the end of input.
[[noreturn]] void read_control(const Config& config) {
  // pending keeps a partial line across reads.
  std::string pending;
  char buffer[1024];
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    // A read interrupted by a signal is retried; any other error or end of input leaves the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // A CR before the newline is already dropped, so "shutdown\r\n" also counts. With
      // ignore_shutdown set, neither the command nor end of input ends the process.
      if (line == "shutdown" && !config.ignore_shutdown) exit_now(0);
    }
  }
  if (!config.ignore_shutdown) exit_now(0);
  while (true) ::pause();
}

}  // namespace

int main(int argc, char**) {
  // Taken first, before this process opens anything itself.
  const std::string inherited = list_open_fds();
  const std::uint64_t start_ns = monotonic_ns();
  ::signal(SIGPIPE, SIG_IGN);

  // A bad configuration exits with status 2 before any stamp or report is written.
  auto config = read_config(getenv_value);
  if (!config) {
    complain(config.error());
    return 2;
  }
  // Undoes the app's tie first, so that the report below tells what remains.
  if (config->outlive_app) (void)::prctl(PR_SET_PDEATHSIG, 0);
  set_exit_stamp(config->exit_stamp_path);
  if (config->start_stamp_path) {
    (void)append_line(*config->start_stamp_path, std::to_string(::getpid()) + " " + std::to_string(start_ns));
  }

  // Without a counter file, every launch counts as launch 1.
  std::uint64_t launch = 1;
  if (config->counter_path) {
    auto n = next_launch_number(*config->counter_path);
    if (!n) {
      complain(n.error());
      return 2;
    }
    launch = *n;
  }

  if (config->fd_report) {
    const std::string line = "devworker pid=" + std::to_string(::getpid()) + " fds=" + inherited;
    // "-" sends the descriptor report to standard error instead of a file. A failed append is only
    // complained about.
    if (*config->fd_report == "-") {
      write_all(STDERR_FILENO, line + "\n");
    } else if (auto r = append_line(*config->fd_report, line); !r) {
      complain(r.error());
    }
  }
  if (config->env_report_path) {
    if (auto r = append_line(*config->env_report_path, environment_report(*config, launch, argc)); !r) {
      complain(r.error());
    }
  }

  // A failed enrollment is reported but does not stop the worker.
  if (config->has_enroll_token) {
    if (!config->device_key_path) {
      complain("ENROLL_TOKEN is set but DEVICE_KEY_PATH is not; not enrolling");
    } else if (auto r = write_credentials(*config->device_key_path); !r) {
      complain("enrollment failed: " + r.error());
    }
  }

  // The exit is armed before the server starts, so a short delay can end the worker before it
  // announces a port.
  schedule_exit(*config, launch, start_ns);

  const auto start_wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  // Api receives a wall-clock start in milliseconds, while the server and output use the monotonic
  // start_ns.
  Api api(*config, start_wall_ms);
  Server server(*config, api, start_ns);
  auto port = server.start();
  if (!port) {
    complain(port.error());
    // Failing to start the server exits with status 3.
    exit_now(3);
  }
  Output output(*config);
  // The thread refers to output on main's stack, which lasts for the process because main never
  // returns.
  std::thread([&output, p = *port, start_ns] { output.run(p, start_ns); }).detach();
  for (std::uint64_t i = 0; i < config->busy_threads; ++i) {
    std::thread([] {
      std::atomic<std::uint64_t> spins{0};
      // The atomic increment keeps each loop from being optimized away, so every thread really
      // occupies a core.
      for (;;) spins.fetch_add(1, std::memory_order_relaxed);
    }).detach();
  }

  // Never returns: the main thread becomes the control reader for the rest of the process.
  read_control(*config);
}
