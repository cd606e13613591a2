#pragma once

// Private D-Bus daemons started by a test (a session bus, and one that
// stands in for the system bus through DBUS_SYSTEM_BUS_ADDRESS) and the fake
// desktop services of testing/fake_desktop.cpp on them, driven line by line.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zelm/testing/temp_dir.hpp"

extern char** environ;

namespace zelm::testing {

// An address where no bus listens.
inline const std::string no_bus = "unix:path=/nonexistent/zelm-no-bus";

// A child with pipes on the descriptors it names (0: written by us, 1 or 3:
// read by us); stopped with SIGTERM and reaped when it goes.
class PipedChild {
 public:
  PipedChild(std::vector<std::string> argv, const std::vector<std::string>& env, bool input, int output) {
    int out[2];
    int in[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || (input && ::pipe2(in, O_CLOEXEC) != 0)) {
      throw std::runtime_error("pipe2 failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input) {
      posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out[1], output);
    if (output != STDOUT_FILENO) {
      // The bus daemon's output and its complaints (it cannot raise its
      // descriptor limit without privileges) are of no use to a test.
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> envs = env;
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc =
        ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (input) ::close(in[0]);
    out_ = out[0];
    in_ = in[1];
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;
  ~PipedChild() {
    stop();
    if (out_ >= 0) ::close(out_);
    if (in_ >= 0) ::close(in_);
  }

  // Waits for its own end; its exit status.
  int wait() {
    int status = -1;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  // Ends it now (a service that vanishes).
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // One line from the child, without its line feed, within the deadline.
  std::string line(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("no line from the child within the deadline");
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[256];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("the child closed its output");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void write_line(const std::string& text) {
    const std::string line = text + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("cannot write to the child");
    }
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string buffer_;
};

// A dbus-daemon of the test's own that activates no services: nothing it
// starts can outlive it.
class PrivateBus {
 public:
  PrivateBus() {
    const std::filesystem::path config = folder_.path() / "bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:tmpdir=" << folder_.path().string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow "
                             "send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow "
                             "own=\"*\"/></policy></busconfig>\n";
    daemon_ = std::make_unique<PipedChild>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                                 "--print-address=3"},
        std::vector<std::string>{}, false, 3);
    address_ = daemon_->line();
  }

  const std::string& address() const { return address_; }
  // The bus goes away, with every connection on it.
  void stop() { daemon_->stop(); }

 private:
  TempDir folder_{"zelm-bus"};
  std::unique_ptr<PipedChild> daemon_;
  std::string address_;
};

#ifdef ZELM_FAKE_DESKTOP
// One fake service ("mutter", "screensaver", "logind" or "upower") on the
// buses named in `env`.
class FakeService {
 public:
  FakeService(const std::string& kind, const std::vector<std::string>& env)
      : child_({ZELM_FAKE_DESKTOP, kind}, env, true, STDOUT_FILENO) {
    const std::string ready = child_.line();
    if (ready != "ready") throw std::runtime_error("fake " + kind + " did not start: " + ready);
  }

  // Carries out one command; its answer ("ok ..." or "error ...").
  std::string send(const std::string& command) {
    child_.write_line(command);
    return child_.line();
  }

  // The service vanishes from its bus.
  void vanish() { child_.stop(); }

  // Waits until the fake monitor holds `active` user-active and `idle` idle
  // watches; the app arms them on a thread of its own.
  bool holds_watches(int active, int idle, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const std::string wanted = "ok active=" + std::to_string(active) + " idle=" + std::to_string(idle);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (send("watches") != wanted) {
      // The fake offers no event for a watch armed; ask again shortly.
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  PipedChild child_;
};

// A session bus and a system bus, and the fakes started on them.
class FakeDesktop {
 public:
  // The variables that point a process at these buses; a bus left out is
  // pointed at an address where nothing listens.
  std::vector<std::string> env(bool session = true, bool system = true) const {
    return {"DBUS_SESSION_BUS_ADDRESS=" + (session ? session_.address() : no_bus),
            "DBUS_SYSTEM_BUS_ADDRESS=" + (system ? system_.address() : no_bus)};
  }

  // Starts a fake on its own bus (the session bus for mutter and the screen
  // saver, the system bus for logind and upower).
  FakeService& start(const std::string& kind) {
    services_.push_back(std::make_unique<FakeService>(kind, env()));
    return *services_.back();
  }

  PrivateBus& session() { return session_; }
  PrivateBus& system() { return system_; }

 private:
  PrivateBus session_;
  PrivateBus system_;
  std::vector<std::unique_ptr<FakeService>> services_;
};

#endif

}  // namespace zelm::testing
