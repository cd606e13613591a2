#pragma once

// Drives the real ravilo-worker-ui through its stdio transport: starts it
// with a chosen environment, sends request lines and collects reply lines.
// TempDir (a scratch folder) comes with it from the shared test helpers.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelm/testing/temp_dir.hpp"

namespace zelm::testing {

using namespace std::chrono_literals;

inline std::filesystem::path bin_path(const std::string& name) {
  return std::filesystem::path(ZELM_BIN_DIR) / name;
}

// The chat the end-to-end tests send: one user message saying "hi".
inline const nlohmann::json hi = nlohmann::json::array({{{"role", "user"}, {"content", "hi"}}});

class StdioApp {
 public:
  struct Options {
    // The child's whole environment ("NAME=value"); PATH is added when absent.
    std::vector<std::string> env;
    std::filesystem::path exe = bin_path("ravilo-worker-ui");
    std::vector<std::string> args = {"--stdio"};
  };

  explicit StdioApp(Options options) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
      throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    bool has_path = false;
    for (const auto& e : options.env) has_path |= e.rfind("PATH=", 0) == 0;
    if (!has_path) options.env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    std::vector<std::string> argv_s = {options.exe.string()};
    argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : options.env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
      ::close(in[1]);
      ::close(out[0]);
      ::close(err[0]);
      throw std::runtime_error("cannot start " + options.exe.string());
    }
    stdin_ = in[1];
    out_reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
    err_reader_ = std::thread([this, fd = err[0]] { read_stderr(fd); });
  }

  ~StdioApp() {
    close_stdin();
    if (!exited_) {
      if (!wait_exit(30s)) {
        ::kill(pid_, SIGKILL);
        wait_exit(5s);
      }
    }
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
  }

  StdioApp(const StdioApp&) = delete;
  StdioApp& operator=(const StdioApp&) = delete;

  void send_line(const std::string& line) {
    std::string text = line + "\n";
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      const ssize_t n = ::write(stdin_, p, left);
      if (n <= 0) throw std::runtime_error("cannot write to the app");
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

  // Sends a request with a fresh numeric id and returns its reply line.
  nlohmann::json request(const std::string& command, const nlohmann::json& args = nlohmann::json::object(),
                         std::chrono::milliseconds timeout = 30s) {
    const long id = send(command, args);
    auto reply = reply_for(id, timeout);
    if (!reply) throw std::runtime_error("no reply to " + command + " within the deadline");
    return *reply;
  }

  // Sends a request and returns its id without waiting.
  long send(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    long id;
    {
      std::lock_guard lock(mutex_);
      id = next_id_++;
    }
    send_line(nlohmann::json{{"id", id}, {"command", command}, {"args", args}}.dump());
    return id;
  }

  // The reply whose id is `id` (other replies stay queued for their callers).
  std::optional<nlohmann::json> reply_for(const nlohmann::json& id, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (it->is_object() && it->contains("id") && (*it)["id"] == id) {
          auto reply = *it;
          lines_.erase(it);
          return reply;
        }
      }
      if (eof_ || changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
        if (eof_ || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      }
    }
  }

  // The next reply line in arrival order.
  std::optional<nlohmann::json> next_line(std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [this] { return !lines_.empty() || eof_; })) return std::nullopt;
    if (lines_.empty()) return std::nullopt;
    auto line = lines_.front();
    lines_.pop_front();
    return line;
  }

  void close_stdin() {
    if (stdin_ >= 0) {
      ::close(stdin_);
      stdin_ = -1;
    }
  }

  // Ends input and returns the exit status (or nullopt on time-out).
  std::optional<int> finish(std::chrono::milliseconds timeout = 30s) {
    close_stdin();
    if (!wait_exit(timeout)) return std::nullopt;
    return status_;
  }

  // Waits for the app to end by itself, its input still open (after a signal).
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout = 30s) {
    if (!exited_ && !wait_exit(timeout)) return std::nullopt;
    return status_;
  }

  std::string stderr_text() {
    std::lock_guard lock(mutex_);
    return stderr_;
  }
  // Raw stdout lines that were not valid JSON (there should be none).
  std::vector<std::string> garbage() {
    std::lock_guard lock(mutex_);
    return garbage_;
  }
  pid_t pid() const { return pid_; }

 private:
  bool wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // No event exists for a child's exit that we can wait on with a deadline.
      std::this_thread::sleep_for(5ms);
    }
  }

  void read_lines(int fd) {
    std::string buf;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        std::lock_guard lock(mutex_);
        try {
          lines_.push_back(nlohmann::json::parse(line));
        } catch (const std::exception&) {
          garbage_.push_back(line);
        }
        changed_.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    if (!buf.empty()) garbage_.push_back(buf);
    eof_ = true;
    changed_.notify_all();
  }

  void read_stderr(int fd) {
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      std::lock_guard lock(mutex_);
      stderr_.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<nlohmann::json> lines_;
  std::vector<std::string> garbage_;
  std::string stderr_;
  bool eof_ = false;
  long next_id_ = 1;
  std::thread out_reader_, err_reader_;
};

}  // namespace zelm::testing
