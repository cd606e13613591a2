#pragma once

// The real app in its stdio or its headless mode, with HOME in a test's own
// folder, driven by commands the same way in both: for tests that must hold
// in every mode that runs the core without a window.

#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "process_tools.hpp"
#include "stdio_client.hpp"

namespace zelm::testing {

enum class AppMode { stdio, headless };

class AppInMode {
 public:
  AppInMode(AppMode mode, const std::string& home_env) {
    if (mode == AppMode::stdio) {
      stdio_.emplace(StdioApp::Options{.env = {home_env}});
      return;
    }
    child_ = std::make_unique<Child>(
        std::vector<std::string>{bin_path("ravilo-worker-ui").string(), "--headless", "--port", "0"},
        std::vector<std::string>{home_env});
    const auto line = child_->first_line();
    if (!line) throw std::runtime_error("no address printed; stderr: " + child_->err_so_far());
    std::smatch m;
    if (!std::regex_match(*line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))")))
      throw std::runtime_error("unexpected first line: " + *line);
    port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
    token_ = m[2];
  }

  pid_t pid() const { return stdio_ ? stdio_->pid() : child_->pid(); }

  // One command; its reply envelope.
  nlohmann::json call(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    if (stdio_) return stdio_->request(command, args, 60s);
    const std::string body = nlohmann::json{{"command", command}, {"args", args}}.dump();
    HttpConnection c(port_);
    auto r = c.exchange("POST /api/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                            "\r\nAuthorization: Bearer " + token_ +
                            "\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body,
                        60s);
    if (!r) throw std::runtime_error("no answer to " + command);
    return nlohmann::json::parse(r->body);
  }

  // Launches a worker and waits until it runs; its process id.
  pid_t run_worker(const nlohmann::json& env) {
    const nlohmann::json spawned = call("spawnSidecar", {{"env", env}});
    if (!spawned.contains("ok")) throw std::runtime_error("spawnSidecar: " + spawned.dump());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      const nlohmann::json status = call("coreStatus")["ok"];
      if (status.is_object() && status["state"] == "RUNNING") return status["pid"].get<pid_t>();
      if (std::chrono::steady_clock::now() >= deadline)
        throw std::runtime_error("the worker never ran: " + status.dump());
      // The supervisor's state has no event we could wait on from here.
      std::this_thread::sleep_for(10ms);
    }
  }

  // Sends SIGKILL and waits for the exit it causes; the exit status.
  std::optional<int> kill9() {
    ::kill(pid(), SIGKILL);
    return stdio_ ? stdio_->wait_for_exit(30s) : child_->wait_exit(30s);
  }

  // Ends the app as the owner would (the end of input, SIGTERM); its exit status and what it wrote on
  // standard error.
  std::pair<std::optional<int>, std::string> stop() {
    if (stdio_) {
      const auto status = stdio_->finish(60s);
      return {status, stdio_->stderr_text()};
    }
    child_->signal(SIGTERM);
    const auto status = child_->wait_exit(60s);
    return {status, child_->err()};
  }

 private:
  std::optional<StdioApp> stdio_;
  std::unique_ptr<Child> child_;
  std::uint16_t port_ = 0;
  std::string token_;
};

}  // namespace zelm::testing
