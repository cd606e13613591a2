#pragma once

// Processes for the end-to-end tests of the modes other than stdio: a child
// with captured output, a run to the end (ctl), the processes that carry the
// test's HOME, and a minimal HTTP/1.1 client over one loopback connection.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zelm/testing/files.hpp"
#include "zelm/testing/loopback.hpp"
#include "zelm/testing/processes.hpp"

namespace zelm::testing {

using namespace std::chrono_literals;

// Processes whose environment mentions `needle` (the test's own HOME): the
// app and every worker it launched carry it.
inline std::vector<pid_t> processes_with(const std::string& needle) {
  std::vector<pid_t> found;
  for (const ProcessEntry& entry : process_table()) {
    if (entry.pid == ::getpid() || entry.state == 'Z') continue;
    if (read_file(entry.folder / "environ").find(needle) != std::string::npos) found.push_back(entry.pid);
  }
  return found;
}

// Waits until no process carries `needle`; returns those still left at the
// deadline (and kills them, so that a failing test leaves nothing behind).
inline std::vector<pid_t> wait_no_process_with(const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<pid_t> left;
  for (;;) {
    left = processes_with(needle);
    if (left.empty() || std::chrono::steady_clock::now() >= deadline) break;
    // A process going away offers no event to wait on from here.
    std::this_thread::sleep_for(10ms);
  }
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  return left;
}

// A child process with its standard output and error collected.
class Child {
 public:
  // `open_input`: standard input is a pipe held open until the child is
  // destroyed (for --stdio); otherwise /dev/null.
  Child(std::vector<std::string> argv, std::vector<std::string> env, bool open_input = false) {
    int out[2], err[2], in[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC) || (open_input && ::pipe2(in, O_CLOEXEC)))
      throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (open_input) {
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (open_input) {
      ::close(in[0]);
      input_ = in[1];
    }
    if (rc != 0) {
      ::close(out[0]);
      ::close(err[0]);
      throw std::runtime_error("cannot start " + argv[0]);
    }
    out_reader_ = std::thread([this, fd = out[0]] { collect(fd, out_); });
    err_reader_ = std::thread([this, fd = err[0]] { collect(fd, err_); });
  }
  ~Child() {
    if (input_ >= 0) ::close(input_);
    if (!status_) {
      ::kill(pid_, SIGKILL);
      (void)wait_exit(10s);
    }
    out_reader_.join();
    err_reader_.join();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  int input() const { return input_; }
  void signal(int signal) const { ::kill(pid_, signal); }

  // The first line of standard output, once it is complete.
  std::optional<std::string> first_line(std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout,
                           [this] { return out_.find('\n') != std::string::npos || out_done_; }))
      return std::nullopt;
    const auto nl = out_.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    return out_.substr(0, nl);
  }

  // The exit status (128 + signal for a signal), or nothing at the deadline.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      // No event exists for a child's exit that we can wait on with a deadline.
      std::this_thread::sleep_for(5ms);
    }
  }

  // Both outputs, once the child closed them.
  std::string out() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 30s, [this] { return out_done_ && err_done_; });
    return out_;
  }
  std::string err() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 30s, [this] { return out_done_ && err_done_; });
    return err_;
  }
  std::string err_so_far() {
    std::lock_guard lock(mutex_);
    return err_;
  }

 private:
  void collect(int fd, std::string& into) {
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      std::lock_guard lock(mutex_);
      into.append(chunk, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    (&into == &out_ ? out_done_ : err_done_) = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int input_ = -1;
  std::optional<int> status_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_, err_;
  bool out_done_ = false, err_done_ = false;
  std::thread out_reader_, err_reader_;
};

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One keep-alive connection to 127.0.0.1; requests are written as given.
class HttpConnection {
 public:
  explicit HttpConnection(std::uint16_t port) : fd_(connect_loopback(port)) {
    if (fd_ < 0) throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
  ~HttpConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Sends raw request bytes and reads one response (bodies are sized by
  // Content-Length, as the server sends them); nothing on a closed
  // connection or at the deadline.
  std::optional<HttpResponse> exchange(const std::string& request, std::chrono::milliseconds timeout = 30s) {
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return std::nullopt;
    return read_response(timeout);
  }

  std::optional<HttpResponse> read_response(std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(deadline)) return std::nullopt;
    HttpResponse response;
    std::istringstream head(buffer_.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    if (line.size() < 12) return std::nullopt;
    response.status = std::stoi(line.substr(9, 3));
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      response.headers[name] = response.headers.count(name) ? response.headers[name] + ", " + value : value;
    }
    buffer_.erase(0, head_end + 4);
    const std::size_t length =
        response.headers.count("content-length") ? std::stoul(response.headers["content-length"]) : 0;
    while (buffer_.size() < length)
      if (!fill(deadline)) return std::nullopt;
    response.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return response;
  }

  // Whether the server has closed this connection (waits up to `timeout`).
  bool closed_by_server(std::chrono::milliseconds timeout) {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
  }

  std::size_t bytes_received() const { return received_; }
  int fd() const { return fd_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    received_ += static_cast<std::size_t>(n);
    return true;
  }

  int fd_;
  std::string buffer_;
  std::size_t received_ = 0;
};

}  // namespace zelm::testing
