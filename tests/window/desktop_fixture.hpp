#pragma once

// For the window tests: a private X server (Xvfb) and session bus started by
// the test itself, and the app started on them with the window probe's
// module (window_probe.cpp), driven through standard input and output like
// the stdio transport.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "stdio_client.hpp"
#include "zelm/testing/processes.hpp"
#include "zelm/testing/temp_dir.hpp"

namespace zelm::testing {

using namespace std::chrono_literals;
using nlohmann::json;

// Starts `argv` with `extra_fd` inherited as descriptor 3 and returns its pid.
inline pid_t spawn_with_fd(const std::vector<std::string>& args, int extra_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, extra_fd, 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

// Reads one line the child writes on its descriptor 3, within the deadline.
inline std::string read_line(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("no line from the helper within the deadline");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) throw std::runtime_error("the helper closed its descriptor");
    if (c == '\n') return line;
    line.push_back(c);
  }
}

inline void stop_child(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status;
  ::waitpid(pid, &status, 0);
}

// One Xvfb and one session bus, both ended with the fixture.
class Desktop {
 public:
  Desktop() {
    // Orphans of the app (its web processes, a worker) become our children,
    // so the tests can tell whether any of them outlived it.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC)) throw std::runtime_error("pipe2 failed");
    xvfb_ = spawn_with_fd({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                          pipe_fds[1]);
    ::close(pipe_fds[1]);
    display_ = ":" + read_line(pipe_fds[0], 20s);
    ::close(pipe_fds[0]);

    // A bus that activates no services: nothing it starts can outlive it.
    const std::filesystem::path config = scratch_.path() / "session.conf";
    std::ofstream(config)
        << "<busconfig><type>session</type><listen>unix:tmpdir=" << scratch_.path().string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
           "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    if (::pipe2(pipe_fds, O_CLOEXEC)) throw std::runtime_error("pipe2 failed");
    bus_ = spawn_with_fd({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=3"},
                         pipe_fds[1]);
    ::close(pipe_fds[1]);
    bus_address_ = read_line(pipe_fds[0], 20s);
    ::close(pipe_fds[0]);
  }
  ~Desktop() {
    stop_child(bus_);
    stop_child(xvfb_);
  }
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  const std::string& display() const { return display_; }
  const std::string& bus_address() const { return bus_address_; }
  std::set<pid_t> own_pids() const { return {xvfb_, bus_}; }

 private:
  TempDir scratch_{"zelm-desktop"};
  pid_t xvfb_ = -1;
  pid_t bus_ = -1;
  std::string display_;
  std::string bus_address_;
};

// The processes whose parent is this test process, apart from `except`;
// exited ones are reaped on the way.
inline std::set<pid_t> live_children(const std::set<pid_t>& except) {
  std::set<pid_t> live;
  for (const ProcessEntry& entry : process_table()) {
    if (entry.parent != ::getpid() || except.contains(entry.pid)) continue;
    if (entry.state == 'Z') {
      int status;
      ::waitpid(entry.pid, &status, WNOHANG);
      continue;
    }
    live.insert(entry.pid);
  }
  return live;
}

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Nothing in the app announces these conditions; ask again shortly.
    std::this_thread::sleep_for(50ms);
  }
}

// A scratch home for one app: its data folder, XDG folders and Downloads.
struct AppHome {
  TempDir root{"zelm-window"};
  std::filesystem::path home() const { return root.path() / "home"; }
  std::filesystem::path downloads() const { return root.path() / "home" / "Saved files"; }
  std::filesystem::path data_folder() const { return home() / "Library" / "Application Support" / "ZELM"; }

  AppHome() {
    std::filesystem::create_directories(root.path() / "config");
    std::filesystem::create_directories(root.path() / "run");
    std::filesystem::permissions(root.path() / "run", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(home());
    std::ofstream(root.path() / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Saved files\"\n";
  }

  std::vector<std::string> env(const Desktop& desktop, const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env = {
        "HOME=" + home().string(),
        "XDG_CONFIG_HOME=" + (root.path() / "config").string(),
        "XDG_DATA_HOME=" + (root.path() / "data").string(),
        "XDG_CACHE_HOME=" + (root.path() / "cache").string(),
        "XDG_RUNTIME_DIR=" + (root.path() / "run").string(),
        "DISPLAY=" + desktop.display(),
        "DBUS_SESSION_BUS_ADDRESS=" + desktop.bus_address(),
        "NO_AT_BRIDGE=1",
    };
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
};

// The app in window mode, copied beside the window probe's module by the
// build.
class WindowApp : public StdioApp {
 public:
  explicit WindowApp(std::vector<std::string> env, std::vector<std::string> args = {})
      : StdioApp(Options{.env = std::move(env), .exe = ZELM_WINDOW_PROBE_APP, .args = std::move(args)}) {}

  // One probe command: its answer.
  json probe(const std::string& command, const json& args = json::object()) {
    const json reply = request(command, args);
    if (!reply.contains("ok")) throw std::runtime_error("probe " + command + " failed: " + reply.dump());
    return reply["ok"];
  }

  // Runs an async function body in the page and answers its JSON result.
  json eval(const std::string& body) { return probe("eval", {{"body", body}}); }

  // One call through the page's message handler: the reply envelope.
  json call(const std::string& command, const json& args = json::object()) {
    const json message = {{"command", command}, {"args", args}};
    return eval("return await window.webkit.messageHandlers.zelm.postMessage(" + message.dump() + ");");
  }

  // Waits until the page is loaded from the embedded files.
  bool wait_for_page() {
    return wait_until(
        [&] {
          const json reply = request("eval", {{"body", "return location.href + ' ' + document.readyState;"}});
          return reply.value("ok", json()) == json("zelm://app/index.html complete");
        },
        60s);
  }

  json core_status() { return call("coreStatus")["ok"]; }

  // The web engine's processes among the app's own (WebKitWebProcess,
  // WebKitNetworkProcess, ...).
  std::vector<pid_t> web_processes() const {
    std::vector<pid_t> found;
    for (const pid_t p : process_tree(pid())) {
      std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
      std::string name;
      if (std::getline(comm, name) && name.starts_with("WebKit")) found.push_back(p);
    }
    return found;
  }
};

}  // namespace zelm::testing
