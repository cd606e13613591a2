// The owner's contribution end to end: the real app in headless mode (and stdio) with the stand-in worker,
// ended and started again the way a computer restarts, with no page in sight. The worker's own reports
// (DEVWORKER_ENV_REPORT, DEVWORKER_START_STAMP, passed on through the app's environment) say when it ran
// and with what.

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include <regex>

#include "process_tools.hpp"
#include "stdio_client.hpp"

namespace zelm::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t mono_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Lines of a file, the last one only once complete.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::string text = read_file(path);
  std::size_t from = 0;
  for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
    lines.push_back(text.substr(from, nl - from));
  return lines;
}

// Waits until the file has at least `count` complete lines; false at the deadline.
bool wait_lines(const fs::path& path, std::size_t count, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (lines_of(path).size() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The worker writes its report from another process: no event to wait on from here.
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class Contribution : public ::testing::Test {
 protected:
  void TearDown() override {
    end_app(SIGTERM);
    EXPECT_EQ(wait_no_process_with(home_env(), 10s), std::vector<pid_t>{});
  }

  std::string home_env() const { return "HOME=" + home_.path().string(); }
  fs::path data() const { return home_.path() / "Library" / "Application Support" / "ZELM"; }
  fs::path env_report() const { return home_.path() / "env.jsonl"; }
  fs::path start_stamps() const { return home_.path() / "starts.txt"; }

  // Starts the headless app and reads the address it prints. The worker it launches inherits the reports.
  Child& start(std::vector<std::string> extra_args = {}) {
    std::vector<std::string> argv = {bin_path("ravilo-worker-ui").string(), "--headless", "--port", "0"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    started_mono_ns_ = mono_ns();
    app_ = std::make_unique<Child>(
        argv, std::vector<std::string>{home_env(), "DEVWORKER_ENV_REPORT=" + env_report().string(),
                                       "DEVWORKER_START_STAMP=" + start_stamps().string()});
    const auto line = app_->first_line();
    if (!line) throw std::runtime_error("no address printed; stderr: " + app_->err_so_far());
    std::smatch m;
    if (!std::regex_match(*line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))")))
      throw std::runtime_error("unexpected first line: " + *line);
    port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
    token_ = m[2];
    return *app_;
  }

  // Ends the app with `signal` (SIGKILL: as a crash or a power cut would) and waits for it and its workers.
  void end_app(int signal) {
    if (!app_) return;
    app_->signal(signal);
    const auto status = app_->wait_exit(60s);
    EXPECT_EQ(status, signal == SIGKILL ? std::optional<int>(128 + SIGKILL) : std::optional<int>(0));
    stderr_ = app_->err();
    app_.reset();
    // A worker outlives a killed app only until it sees the end of its input.
    EXPECT_EQ(wait_no_process_with(home_env(), 10s), std::vector<pid_t>{});
  }

  json call(const std::string& command, const json& args = json::object()) {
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
  json ok(const std::string& command, const json& args = json::object()) {
    const json reply = call(command, args);
    EXPECT_TRUE(reply.contains("ok")) << command << ": " << reply.dump();
    return reply.value("ok", json());
  }

  struct CtlRun {
    int status;
    std::string out, err;
  };
  CtlRun ctl(std::vector<std::string> args) {
    std::vector<std::string> argv = {bin_path("ravilo-worker-ui").string(), "ctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c(argv, {home_env()});
    const auto status = c.wait_exit(60s);
    return {status.value_or(-1), c.out(), c.err()};
  }

  // Saves enabled limits and starts contributing with a one-time token: the stand-in worker writes the
  // device key, as an enrollment does.
  void contribute_enrolled(json limits = {{"enabled", true}}) {
    ok("savePolicy", {{"policy", limits}});
    ok("spawnSidecar", {{"env", {{"ENROLL_TOKEN", "one-time-token"}}}, {"waitForLimits", true}});
    // The key is written before the port line, so it exists once the worker runs.
    ASSERT_TRUE(wait_running());
    ASSERT_TRUE(fs::exists(data() / "device-key.json"));
    ASSERT_TRUE(wait_lines(env_report(), 1));
  }

  bool wait_running() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (ok("coreStatus").value("state", "") != "RUNNING") {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // The worker's port line has no event we could wait on from here.
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::vector<json> reports() const {
    std::vector<json> out;
    for (const std::string& line : lines_of(env_report())) out.push_back(json::parse(line));
    return out;
  }
  std::vector<std::int64_t> stamps_ns() const {
    std::vector<std::int64_t> out;
    for (const std::string& line : lines_of(start_stamps()))
      out.push_back(std::stoll(line.substr(line.find(' ') + 1)));
    return out;
  }

  TempDir home_;
  std::unique_ptr<Child> app_;
  std::string token_;
  std::uint16_t port_ = 0;
  std::int64_t started_mono_ns_ = 0;
  std::string stderr_;  // of the app that ended last
};

// End the app as a service manager (SIGTERM) or a crash (SIGKILL) would; the next start runs the worker
// again by itself, with the same environment and without the one-time token.
TEST_F(Contribution, TheWorkerRunsAgainAfterTheAppIsEndedAndStarted) {
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGKILL");
    std::error_code ec;
    fs::remove(env_report(), ec);
    start();
    contribute_enrolled();
    const json first = reports().at(0);
    EXPECT_EQ(first["enrollToken"], true);
    end_app(signal);

    start();
    ASSERT_TRUE(wait_lines(env_report(), 2)) << "the worker did not start again";
    const json again = reports().at(1);
    EXPECT_EQ(again["enrollToken"], false);
    EXPECT_EQ(again["vars"], first["vars"]);
    EXPECT_NE(again["statusToken"]["digest"], first["statusToken"]["digest"]);
    const std::int64_t ms = (stamps_ns().back() - started_mono_ns_) / 1000000;
    ::testing::Test::RecordProperty(
        signal == SIGTERM ? "restart_to_worker_ms_sigterm" : "restart_to_worker_ms_sigkill",
        static_cast<int>(ms));
    EXPECT_EQ(ok("limitsStatus")["intent"], "contributing");
    EXPECT_TRUE(wait_running());
    end_app(SIGTERM);
    EXPECT_NE(stderr_.find("[zelm] resuming contribution, as you left it\n"), std::string::npos) << stderr_;
    // Ready for the other signal: nothing from this round left behind.
    fs::remove_all(data(), ec);
  }
}

TEST_F(Contribution, AfterStopOrRevokeARestartStartsNothing) {
  for (const std::string command : {"killSidecar", "revokeWorker"}) {
    SCOPED_TRACE(command);
    std::error_code ec;
    fs::remove(env_report(), ec);
    start();
    contribute_enrolled();
    EXPECT_EQ(ok(command), nullptr);
    EXPECT_EQ(ok("limitsStatus")["intent"], "stopped");
    end_app(SIGTERM);

    start();
    // The restore is done before the address is printed.
    EXPECT_EQ(ok("coreStatus"), nullptr);
    EXPECT_EQ(ok("limitsStatus")["intent"], "stopped");
    EXPECT_EQ(reports().size(), 1U);
    EXPECT_EQ(fs::exists(data() / "device-key.json"), command == "killSidecar");
    end_app(SIGTERM);
    fs::remove_all(data(), ec);
  }
}

// The worker pauses now and starts again at the moment, without a call: once with the app running
// throughout, once with the app ended and started again in between.
TEST_F(Contribution, ATimedPauseEndsAtItsMoment) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "with a restart in between" : "app running throughout");
    std::error_code ec;
    fs::remove(env_report(), ec);
    fs::remove(start_stamps(), ec);
    start();
    contribute_enrolled();
    const std::int64_t until = wall_ms() + 3000;
    const std::int64_t until_mono_ns = mono_ns() + (until - wall_ms()) * 1000000;
    const CtlRun paused = ctl({"pauseSidecar", json{{"until", until}}.dump()});
    ASSERT_EQ(paused.status, 0) << paused.err;
    EXPECT_EQ(paused.out, "null\n");
    const json limits = ok("limitsStatus");
    EXPECT_EQ(limits["intent"], "paused");
    EXPECT_EQ(limits["pausedUntil"], until);
    EXPECT_EQ(limits["nextChangeAt"], until);
    EXPECT_EQ(ok("coreStatus")["state"], "PAUSED");
    EXPECT_EQ(ok("coreStatus")["pid"], nullptr);
    if (restart) {
      end_app(SIGTERM);
      start();
      EXPECT_EQ(ok("coreStatus")["state"], "PAUSED");
    }
    ASSERT_LT(wall_ms(), until) << "too slow to see the pause before its end";
    ASSERT_TRUE(wait_lines(start_stamps(), 2, 30s)) << "the worker never started again";
    const std::int64_t late_ms = (stamps_ns().at(1) - until_mono_ns) / 1000000;
    // Never before the moment (a millisecond of slack for reading the two clocks apart).
    EXPECT_GE(late_ms, -1);
    ::testing::Test::RecordProperty(restart ? "resume_late_ms_restart" : "resume_late_ms",
                                    static_cast<int>(late_ms));
    EXPECT_EQ(ok("limitsStatus")["intent"], "contributing");
    EXPECT_EQ(reports().at(1)["enrollToken"], false);
    end_app(SIGTERM);
    fs::remove_all(data(), ec);
  }
}

TEST_F(Contribution, TimedPausesOutOfBoundsAreRefused) {
  start();
  contribute_enrolled();
  struct Row {
    json args;
    std::string expected;
  };
  const std::int64_t now = wall_ms();
  const Row rows[] = {
      {{{"until", now - 1000}},
       R"({"code":"PAUSE_UNTIL_INVALID","message":"The pause must end in the future."})"},
      {{{"until", now + 31LL * 24 * 3600 * 1000}},
       R"({"code":"PAUSE_UNTIL_INVALID","message":"A pause can last at most 30 days."})"},
      {{{"until", "soon"}},
       R"("invalid args `until` for command `pauseSidecar`: expected an unsigned integer, got a string")"},
      {{{"until", -5}},
       R"("invalid args `until` for command `pauseSidecar`: expected an unsigned integer, got a negative number")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.dump());
    EXPECT_EQ(call("pauseSidecar", row.args)["error"].dump(), row.expected);
  }
  EXPECT_EQ(ok("limitsStatus")["intent"], "contributing");
  EXPECT_NE(ok("coreStatus")["state"], "PAUSED");
}

// One address for the window, the headless page and ctl: it lives in the data folder.
TEST_F(Contribution, TheControlPlaneAddressIsOneForEveryTransport) {
  start();
  EXPECT_EQ(ok("loadControlPlaneUrl"), "https://control.zelm.network");
  EXPECT_EQ(ok("saveControlPlaneUrl", {{"url", " https://cp.example/api/ "}}), "https://cp.example/api");
  const CtlRun loaded = ctl({"loadControlPlaneUrl"});
  EXPECT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_EQ(loaded.out, "\"https://cp.example/api\"\n");
  const CtlRun refused = ctl({"saveControlPlaneUrl", R"({"url":"cp.example"})"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(
      refused.err,
      R"({"code":"CONTROL_PLANE_INVALID","message":"The control-plane address must start with http:// or https://."})"
      "\n");
  ok("savePolicy", {{"policy", {{"enabled", true}}}});
  ok("spawnSidecar", {{"env", json::object()}});
  ASSERT_TRUE(wait_lines(env_report(), 1));
  EXPECT_EQ(reports().at(0)["vars"]["CONTROL_PLANE_URL"], "https://cp.example/api");
  end_app(SIGTERM);

  // Another transport, another process: the same address.
  StdioApp stdio({.env = {home_env()}});
  EXPECT_EQ(stdio.request("loadControlPlaneUrl"), json({{"id", 1}, {"ok", "https://cp.example/api"}}));
  EXPECT_EQ(stdio.finish(30s), 0);
}

TEST_F(Contribution, StdioStartsNothingUnlessAskedToRestore) {
  start();
  contribute_enrolled();
  end_app(SIGTERM);
  {
    StdioApp plain({.env = {home_env(), "DEVWORKER_ENV_REPORT=" + env_report().string()}});
    EXPECT_EQ(plain.request("coreStatus"), json({{"id", 1}, {"ok", nullptr}}));
    EXPECT_EQ(plain.request("limitsStatus")["ok"]["intent"], "contributing");
    EXPECT_EQ(plain.finish(30s), 0);
  }
  EXPECT_EQ(reports().size(), 1U);
  StdioApp restoring({.env = {home_env(), "DEVWORKER_ENV_REPORT=" + env_report().string()},
                      .args = {"--stdio", "--restore"}});
  EXPECT_EQ(restoring.request("coreStatus")["ok"]["id"].is_string(), true);
  ASSERT_TRUE(wait_lines(env_report(), 2));
  EXPECT_EQ(restoring.finish(30s), 0);
}

TEST_F(Contribution, AHostileIntentFileStartsNothingAndSaysSo) {
  start();
  contribute_enrolled();
  end_app(SIGTERM);
  const fs::path intent = data() / "intent.json";
  struct Row {
    const char* name;
    std::function<void()> plant;
    std::string why;
  };
  const Row rows[] = {
      {"bad JSON", [&] { write_file(intent, "{\"intent\":"); }, ""},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(intent.c_str(), 0600), 0); }, "not a regular file"},
      {"a link to a contributing file",
       [&] {
         write_file(home_.path() / "elsewhere", R"({"intent":"contributing"})");
         fs::create_symlink(home_.path() / "elsewhere", intent);
       },
       "not a regular file"},
      {"1 GiB",
       [&] {
         write_file(intent, R"({"intent":"contributing"})");
         fs::resize_file(intent, std::uintmax_t{1} << 30);
       },
       "the file is larger than 4 KiB"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ec;
    fs::remove(intent, ec);
    row.plant();
    start();
    EXPECT_EQ(ok("coreStatus"), nullptr);
    EXPECT_EQ(ok("limitsStatus")["intent"], "stopped");
    end_app(SIGTERM);
    const std::string line = "[zelm] ignoring " + intent.string() + ": ";
    const auto at = stderr_.find(line);
    ASSERT_NE(at, std::string::npos) << stderr_;
    const std::string said = stderr_.substr(at, stderr_.find('\n', at) - at);
    if (!row.why.empty()) {
      EXPECT_EQ(said, line + row.why + "; the worker stays stopped until you start it");
    }
    EXPECT_EQ(reports().size(), 1U) << "a start the owner did not ask for";
  }
}

TEST_F(Contribution, TheSignInEntryFollowsTheAutostartWish) {
  const fs::path entry = home_.path() / ".config" / "autostart" / "ravilo-worker-ui.desktop";
  start({"--background"});
  EXPECT_FALSE(fs::exists(entry));
  ok("savePolicy", {{"policy", {{"autostart", true}}}});
  const std::string text = read_file(entry);
  EXPECT_NE(text.find("\nExec=" + bin_path("ravilo-worker-ui").string() + " --background\n"),
            std::string::npos)
      << text;
  // Kept in step at every start: an entry removed behind the app's back comes back.
  end_app(SIGTERM);
  fs::remove(entry);
  start();
  EXPECT_EQ(read_file(entry), text);
  ok("savePolicy", {{"policy", {{"autostart", false}}}});
  EXPECT_FALSE(fs::exists(entry));
}

TEST_F(Contribution, LimitsStatusAnswersWithoutAWorker) {
  start();
  json limits = ok("limitsStatus");
  // The idle time and the power supply are this machine's (the idle tests drive them).
  EXPECT_TRUE(limits["idle"]["source"].is_string()) << limits.dump();
  EXPECT_TRUE(limits["onBattery"].is_null() || limits["onBattery"].is_boolean()) << limits.dump();
  limits.erase("idle");
  limits.erase("onBattery");
  EXPECT_EQ(limits,
            json::parse(R"({"intent":"stopped","pausedUntil":null,"enrolled":false,"enrolledSince":null,)"
                        R"("gate":{"allowed":true},"nextChangeAt":null,"windowOpensAt":null})"));
  ok("savePolicy", {{"policy", json::object()}});
  EXPECT_EQ(
      ok("limitsStatus")["gate"],
      json::parse(
          R"({"allowed":false,"code":"POLICY_DISABLED","message":"contribution is disabled in policy.json"})"));
  const CtlRun through_ctl = ctl({"limitsStatus"});
  EXPECT_EQ(through_ctl.status, 0);
  EXPECT_EQ(json::parse(through_ctl.out), ok("limitsStatus"));
}

}  // namespace
}  // namespace zelm::testing
