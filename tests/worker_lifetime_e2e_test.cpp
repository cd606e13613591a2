// The worker never outlives its app, end to end: the real app, killed with SIGKILL while its worker
// ignores the end of its input, leaves no worker behind, and a restart runs exactly one. Where the worker
// escapes the tie (as every worker does where the system has none), the next start ends it, and never a
// process that merely took over its id.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "process_tools.hpp"
#include "stdio_client.hpp"

namespace zelm::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

enum class Mode { stdio, headless };

// The app in one of its modes, driven by commands.
class App {
 public:
  App(Mode mode, const std::string& home_env) : mode_(mode) {
    if (mode == Mode::stdio) {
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

  json call(const std::string& command, const json& args = json::object()) {
    if (stdio_) return stdio_->request(command, args, 60s);
    const std::string body = json{{"command", command}, {"args", args}}.dump();
    HttpConnection c(port_);
    auto r = c.exchange("POST /api/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                            "\r\nAuthorization: Bearer " + token_ +
                            "\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body,
                        60s);
    if (!r) throw std::runtime_error("no answer to " + command);
    return json::parse(r->body);
  }

  // Launches a worker and waits until it runs; its process id.
  pid_t run_worker(const json& env) {
    const json spawned = call("spawnSidecar", {{"env", env}});
    if (!spawned.contains("ok")) throw std::runtime_error("spawnSidecar: " + spawned.dump());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      const json status = call("coreStatus")["ok"];
      if (status.is_object() && status["state"] == "RUNNING") return status["pid"].get<pid_t>();
      if (std::chrono::steady_clock::now() >= deadline)
        throw std::runtime_error("the worker never ran: " + status.dump());
      // The supervisor's state has no event we could wait on from here.
      std::this_thread::sleep_for(10ms);
    }
  }

  // SIGKILL, and its exit seen.
  void kill9() {
    ::kill(pid(), SIGKILL);
    const auto status = stdio_ ? stdio_->wait_for_exit(30s) : child_->wait_exit(30s);
    EXPECT_EQ(status, 128 + SIGKILL);
  }

  // Ends the app as the owner would; what it wrote on standard error.
  std::string stop() {
    if (stdio_) {
      EXPECT_EQ(stdio_->finish(60s), 0);
      return stdio_->stderr_text();
    }
    child_->signal(SIGTERM);
    EXPECT_EQ(child_->wait_exit(60s), 0);
    return child_->err();
  }

  std::string stderr_so_far() { return stdio_ ? stdio_->stderr_text() : child_->err_so_far(); }

 private:
  Mode mode_;
  std::optional<StdioApp> stdio_;
  std::unique_ptr<Child> child_;
  std::uint16_t port_ = 0;
  std::string token_;
};

// Running, and not an ended process waiting to be reaped.
bool running(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

json env_report(const fs::path& file) {
  std::ifstream in(file);
  std::string last;
  for (std::string line; std::getline(in, line);) last = line;
  return last.empty() ? json() : json::parse(last);
}

class WorkerLifetime : public ::testing::TestWithParam<Mode> {
 protected:
  void TearDown() override { EXPECT_EQ(wait_no_process_with(home_env(), 5s), std::vector<pid_t>{}); }
  std::string home_env() const { return "HOME=" + home_.path().string(); }
  fs::path data() const { return home_.path() / "Library" / "Application Support" / "ZELM"; }

  TempDir home_;
};

TEST_P(WorkerLifetime, KillingTheAppEndsItsWorkerAndARestartRunsOne) {
  const fs::path report = home_.path() / "env.jsonl";
  {
    App app(GetParam(), home_env());
    const pid_t worker =
        app.run_worker({{"DEVWORKER_IGNORE_SHUTDOWN", "1"}, {"DEVWORKER_ENV_REPORT", report.string()}});
    EXPECT_EQ(env_report(report)["parentDeathSignal"], SIGKILL);
    EXPECT_EQ(processes_with(home_env()), (std::vector<pid_t>{app.pid(), worker}));
    app.kill9();
  }
  EXPECT_EQ(wait_no_process_with(home_env(), 10s), std::vector<pid_t>{});

  App again(GetParam(), home_env());
  const pid_t worker = again.run_worker(json::object());
  EXPECT_EQ(processes_with(home_env()), (std::vector<pid_t>{again.pid(), worker}));
  // Nothing was left for this start to end.
  EXPECT_EQ(again.stop().find("earlier start"), std::string::npos);
}

TEST_P(WorkerLifetime, AWorkerThatEscapedItsTieIsEndedByTheNextStart) {
  const fs::path report = home_.path() / "env.jsonl";
  pid_t leftover = 0;
  {
    App app(GetParam(), home_env());
    leftover = app.run_worker({{"DEVWORKER_IGNORE_SHUTDOWN", "1"},
                               {"DEVWORKER_OUTLIVE_APP", "1"},
                               {"DEVWORKER_ENV_REPORT", report.string()}});
    EXPECT_EQ(env_report(report)["parentDeathSignal"], 0);
    app.kill9();
  }
  // Nothing ended it: it runs on without its app.
  EXPECT_EQ(processes_with(home_env()), std::vector<pid_t>{leftover});
  EXPECT_TRUE(fs::exists(data() / "worker.json"));

  App again(GetParam(), home_env());
  // Once the app answers, its start-up is over.
  EXPECT_TRUE(again.call("dataDir").contains("ok"));
  EXPECT_FALSE(running(leftover));
  EXPECT_EQ(processes_with(home_env()), std::vector<pid_t>{again.pid()});
  const pid_t worker = again.run_worker(json::object());
  EXPECT_EQ(processes_with(home_env()), (std::vector<pid_t>{again.pid(), worker}));
  const std::string err = again.stop();
  EXPECT_NE(err.find("[zelm] ended the worker that an earlier start left running (pid " +
                     std::to_string(leftover) + ")\n"),
            std::string::npos)
      << err;
}

TEST_P(WorkerLifetime, ARecordNamingAnIdThatAnotherProcessTookOverLeavesThatProcessAlone) {
  // An unrelated process (not carrying the test's HOME), and a record that names its id with the start
  // of an earlier process.
  Child unrelated({"/bin/sleep", "1000"}, {});
  const std::string stat = read_file("/proc/" + std::to_string(unrelated.pid()) + "/stat");
  ASSERT_FALSE(stat.empty());
  fs::create_directories(data());
  std::ofstream(data() / "worker.json")
      << json{{"pid", unrelated.pid()}, {"start", "earlier:1"}, {"executable", "/usr/bin/sleep"}}.dump();

  App app(GetParam(), home_env());
  EXPECT_TRUE(app.call("dataDir").contains("ok"));
  const pid_t worker = app.run_worker(json::object());
  EXPECT_TRUE(running(unrelated.pid()));
  // The record is about our worker now.
  const json record = json::parse(read_file(data() / "worker.json"));
  EXPECT_EQ(record["pid"], worker);
  EXPECT_EQ(app.stop().find("earlier start"), std::string::npos);
  EXPECT_TRUE(running(unrelated.pid()));
}

INSTANTIATE_TEST_SUITE_P(Modes, WorkerLifetime, ::testing::Values(Mode::stdio, Mode::headless),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                           return info.param == Mode::stdio ? std::string("Stdio") : std::string("Headless");
                         });

}  // namespace
}  // namespace zelm::testing
