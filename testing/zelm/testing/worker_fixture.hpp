#pragma once

// The stand-in worker (`ravilo-worker`, built beside the tests and
// benchmarks) started directly, with no supervisor: its standard input and
// output wired as asked, its port line and its exit waited for, and the
// monotonic stamps it leaves read back. Where this is included, ZELM_BIN_DIR
// names the build's program folder.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "zelm/testing/bench.hpp"

namespace zelm::testing {

inline std::filesystem::path worker_program() {
  return std::filesystem::path(ZELM_BIN_DIR) / "ravilo-worker";
}

// Starts `argv` with exactly the environment `env`, standard input read from
// `in` and standard output written to `out` (both left open here). Ends the
// run when it cannot start.
inline pid_t spawn_with(std::vector<std::string> argv, std::vector<std::string> env, int in, int out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die("cannot start " + argv[0]);
  return pid;
}

// A stand-in worker started here. Closing `input` is the end of its input.
class WorkerProcess {
 public:
  // Starts the worker with exactly `env`; its standard output goes to `out`
  // when given, else to a pipe read through `wait_port_line`.
  explicit WorkerProcess(std::vector<std::string> env, int out = -1) {
    int in[2], piped[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) != 0 || (out < 0 && ::pipe2(piped, O_CLOEXEC) != 0)) die("pipe failed");
    input_ = in[1];
    output_ = piped[0];
    spawned_ns_ = now_ns();
    pid_ = spawn_with({worker_program().string()}, std::move(env), in[0], out < 0 ? piped[1] : out);
    ::close(in[0]);
    if (piped[1] >= 0) ::close(piped[1]);
  }
  ~WorkerProcess() {
    close_input();
    if (output_ >= 0) ::close(output_);
    if (pid_ > 0) wait_exit();
  }
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  // The monotonic clock right before the worker was spawned.
  [[nodiscard]] long long spawned_ns() const { return spawned_ns_; }

  // Writes `text` to the worker's standard input.
  void send(const std::string& text) const {
    if (::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) die("write failed");
  }

  void close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  // Reads the worker's output until its first line (the port it announces)
  // is complete; ends the run when the output ends or `timeout` passes first.
  void wait_port_line(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string seen;
    char buf[256];
    while (seen.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{output_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
        die("the worker never announced its port");
      }
      const ssize_t n = ::read(output_, buf, sizeof buf);
      if (n <= 0) die("the worker never announced its port");
      seen.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Blocks until the worker has exited and is reaped.
  void wait_exit() {
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  long long spawned_ns_ = 0;
};

// The "<pid> <ns>" lines the worker stamps into a file (on start or right
// before its exit), in file order.
inline std::vector<std::pair<long, long long>> stamps(const std::filesystem::path& file) {
  std::vector<std::pair<long, long long>> out;
  std::ifstream in(file);
  long pid;
  long long ns;
  while (in >> pid >> ns) out.emplace_back(pid, ns);
  return out;
}

// The monotonic time of the first stamp in `file`; ends the run when there
// is none.
inline long long first_stamp(const std::filesystem::path& file) {
  const auto all = stamps(file);
  if (all.empty()) die("no stamp in " + file.string());
  return all.front().second;
}

}  // namespace zelm::testing
