// The worker's lifecycle end to end: the real app over stdio, launching the
// stand-in worker (ravilo-worker) with its fault switches.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <limits>
#include <regex>
#include <set>
#include <sstream>

#include "app_fixture.hpp"
#include "process_tools.hpp"
#include "stdio_client.hpp"

namespace zelm::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Splits text at each '\n'; a last line without a newline is kept, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool process_alive(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  // An empty read means the process is gone. The state letter sits two characters after the last
  // ')', found with rfind because the command name in parentheses may itself hold ')'; a zombie
  // ('Z') has exited but is not yet reaped, so it counts as dead.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class SupervisorE2e : public AppTest {
 protected:
  void TearDown() override {
    // Ending the app stops every worker it launched; none may outlive it.
    finish_app();
    // After the app ends, waits up to 5 s for processes matching the temporary HOME path to go;
    // any still listed fail the test.
    const auto left = wait_no_process_with(home_.path().string(), 5s);
    EXPECT_TRUE(left.empty()) << left.size() << " worker processes outlived the app";
  }

  json ok(const std::string& command, const json& args = json::object()) {
    // 60 s, twice the default, because a stop may wait out a worker's grace. Without "ok" the
    // failure is recorded and null returned, which tests expecting a null result cannot tell
    // apart, so the EXPECT here is what catches it.
    auto reply = app_->request(command, args, 60s);
    EXPECT_TRUE(reply.contains("ok")) << command << " " << args.dump() << " -> " << reply.dump();
    return reply.contains("ok") ? reply["ok"] : json();
  }

  json error(const std::string& command, const json& args = json::object()) {
    // Argument errors come back as plain strings and launch or gate refusals as objects with code
    // and message, so callers test the shape they expect.
    auto reply = app_->request(command, args, 60s);
    EXPECT_TRUE(reply.contains("error")) << command << " " << args.dump() << " -> " << reply.dump();
    return reply.contains("error") ? reply["error"] : json();
  }

  // Null when no supervisor exists, or when the given handle matches none.
  json status(const json& args = json::object()) { return ok("coreStatus", args); }

  // Polls coreStatus: the app offers no notification of its own.
  json wait_status(const std::function<bool(const json&)>& done, std::chrono::milliseconds timeout = 30s) {
    // Each poll is a full request round trip, repeated every 5 ms. On time-out the failure is
    // recorded and the last status returned rather than thrown, so the caller's later expectations
    // still report what was seen.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      json s = status();
      if (done(s)) return s;
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "coreStatus never matched; last: " << s.dump();
        return s;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  json wait_state(const std::string& state, std::chrono::milliseconds timeout = 30s) {
    return wait_status([&](const json& s) { return s.is_object() && s["state"] == state; }, timeout);
  }

  std::string header_of(const json& s, const fs::path& program) {
    // The first line of a launch log, built from the status; attempts 1 and pid 4242 give "===
    // ZELM sidecar launch 1 pid=4242 program=<path> ===". The program comes from the caller
    // because it depends on which executable was found.
    return "=== ZELM sidecar launch " + std::to_string(s["attempts"].get<int>()) +
           " pid=" + std::to_string(s["pid"].get<int>()) + " program=" + program.string() + " ===";
  }
};

TEST_F(SupervisorE2e, HandlesStatusAndStopThroughTheCommands) {
  start();
  // Before any spawn there is no supervisor: nothing to do, nothing to show.
  EXPECT_EQ(status(), json(nullptr));
  EXPECT_EQ(ok("killSidecar"), json(nullptr));
  EXPECT_EQ(ok("pauseSidecar"), json(nullptr));
  EXPECT_EQ(ok("resumeSidecar"), json(nullptr));

  const std::string first = spawn();
  EXPECT_EQ(first, "sidecar-1");
  json s = wait_state("RUNNING");
  EXPECT_EQ(s["id"], "sidecar-1");
  EXPECT_EQ(s["restarts"], 0);
  EXPECT_EQ(s["attempts"], 1);
  EXPECT_TRUE(s["pid"].is_number());
  EXPECT_EQ(s["lastError"], json(nullptr));
  const fs::path log = s["logPath"].get<std::string>();
  EXPECT_EQ(log.parent_path(), data() / "logs");
  // The last number in the log name is the launch attempt, 1 here; the crash test relies on it to
  // pick one log per launch.
  EXPECT_TRUE(std::regex_match(log.filename().string(), std::regex("sidecar-[0-9]+-1\\.log")));
  const auto lines = lines_of(read_file(log));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], header_of(s, bin_path("ravilo-worker")));
  EXPECT_TRUE(std::regex_match(lines.at(1), std::regex("RAVILO_STATUS_PORT=[0-9]+")));
  std::set<std::string> keys;
  for (const auto& [key, value] : s.items()) keys.insert(key);
  EXPECT_EQ(keys,
            (std::set<std::string>{"id", "state", "restarts", "attempts", "pid", "lastError", "logPath"}));

  // An unknown handle, or an empty one, finds nothing and changes nothing.
  EXPECT_EQ(status({{"handle", "sidecar-99"}}), json(nullptr));
  EXPECT_EQ(ok("killSidecar", {{"handle", ""}}), json(nullptr));
  EXPECT_EQ(status({{"handle", "sidecar-1"}})["state"], "RUNNING");

  EXPECT_EQ(ok("killSidecar"), json(nullptr));
  s = status();
  // An ordered stop is not a crash: it counts no restart and leaves lastError null.
  EXPECT_EQ(s["state"], "DOWN");
  EXPECT_EQ(s["pid"], json(nullptr));
  EXPECT_EQ(s["lastError"], json(nullptr));
  EXPECT_EQ(s["restarts"], 0);

  // A new spawn replaces the old supervisor, which leaves the table.
  EXPECT_EQ(spawn(), "sidecar-2");
  EXPECT_EQ(status({{"handle", "sidecar-1"}}), json(nullptr));
  EXPECT_EQ(status()["id"], "sidecar-2");
}

TEST_F(SupervisorE2e, TheGateAndLaunchFailuresUseHandlesAsDocumented) {
  const fs::path worker_link = home_.path() / "worker";
  // The spaces around the path are trimmed: the log header later shows worker_link exactly.
  start({"RAVILO_SIDECAR_BIN=  " + worker_link.string() + "  "});
  // The executable is not there yet: the launch fails and uses up number 1.
  json e = error("spawnSidecar", {{"env", json::object()}});
  EXPECT_EQ(e,
            json({{"code", "SPAWN_FAILED"}, {"message", "cannot start sidecar: No such file or directory"}}));
  EXPECT_EQ(status(), json(nullptr));

  fs::create_symlink(bin_path("ravilo-worker"), worker_link);
  EXPECT_EQ(spawn(), "sidecar-2");
  wait_state("RUNNING");
  const pid_t old_pid = status()["pid"].get<pid_t>();

  // A refusal by the gate stops the previous worker but takes no number.
  std::ofstream(data() / "policy.json") << R"({"enabled": false})";
  e = error("spawnSidecar", {{"env", json::object()}});
  EXPECT_EQ(e, json({{"code", "POLICY_DISABLED"}, {"message", "contribution is disabled in policy.json"}}));
  EXPECT_EQ(status(), json(nullptr));
  EXPECT_EQ(status({{"handle", "sidecar-2"}}), json(nullptr));
  EXPECT_FALSE(process_alive(old_pid));

  fs::remove(data() / "policy.json");
  EXPECT_EQ(spawn(), "sidecar-3");
  json s = wait_state("RUNNING");
  const auto lines = lines_of(read_file(s["logPath"].get<std::string>()));
  ASSERT_FALSE(lines.empty());
  // The header names the symlink, not its target, so the configured path is launched as given.
  EXPECT_EQ(lines[0], header_of(s, worker_link));
}

TEST_F(SupervisorE2e, EarlyFailuresLeaveTheCurrentWorkerAlone) {
  start();
  spawn();
  const json before = wait_state("RUNNING");

  // An unreadable policy.
  std::ofstream(data() / "policy.json") << "{";
  json e = error("spawnSidecar", {{"env", json::object()}});
  // A policy that does not parse is refused with its own code, before the running worker is
  // touched.
  EXPECT_EQ(e["code"], "POLICY_INVALID");
  fs::remove(data() / "policy.json");

  // Arguments of the wrong shape are refused before anything runs.
  const json bad_args[] = {
      {{"env", {{"A", 1}}}},
      {{"env", "A=1"}},
      {{"env", {{"A=B", "x"}}}},
      {{"env", {{"", "x"}}}},
      {{"env", {{"A", std::string("x\0y", 3)}}}},
      json::object(),
  };
  // In order: a non-string value, a string in place of an object, '=' in a name, an empty name, a
  // NUL inside a value, and no env at all; each is a plain-string argument error.
  for (const auto& args : bad_args) {
    SCOPED_TRACE(args.dump());
    e = error("spawnSidecar", args);
    EXPECT_TRUE(e.is_string()) << e.dump();
  }
  EXPECT_TRUE(error("killSidecar", {{"handle", 1}}).is_string());
  EXPECT_TRUE(error("killSidecar", {{"graceMs", -1}}).is_string());
  EXPECT_TRUE(error("pauseSidecar", {{"graceMs", 1.5}}).is_string());
  // A grace beyond a minute would hold up every later command; it is refused
  // before the worker is touched.
  EXPECT_EQ(
      error("pauseSidecar", {{"graceMs", std::numeric_limits<std::uint64_t>::max()}}),
      json("invalid args `graceMs` for command `pauseSidecar`: expected at most 60000 milliseconds, got "
           "18446744073709551615"));
  EXPECT_TRUE(error("resumeSidecar", {{"handle", true}}).is_string());
  EXPECT_TRUE(error("coreStatus", {{"handle", json::array()}}).is_string());
  EXPECT_EQ(error("spawnSidecar", {{"env", {{"A", 1}}}}),
            json("invalid args `env` for command `spawnSidecar`: expected a string for \"A\", got a number"));

  // Same id and pid as before: none of the refused requests touched the running worker.
  const json after = status();
  EXPECT_EQ(after["id"], before["id"]);
  EXPECT_EQ(after["pid"], before["pid"]);
  EXPECT_EQ(after["state"], "RUNNING");
}

TEST_F(SupervisorE2e, TheDataFolderMustBeCreatable) {
  // HOME below a regular file: the folder can never be created.
  std::ofstream(home_.path() / "file") << "x";
  // start takes extra environment entries; this HOME is a regular file, so nothing can be made
  // under it.
  start({"HOME=" + (home_.path() / "file").string()});
  json e = error("spawnSidecar", {{"env", json::object()}});
  EXPECT_EQ(e["code"], "DATA_DIR");
  EXPECT_EQ(e["message"], "cannot create data dir: Not a directory");
}

TEST_F(SupervisorE2e, TheExecutableIsSearchedBesideTheApp) {
  const fs::path folder = home_.path() / "app";
  fs::create_directories(folder);
  // A copy of the app in a folder of its own, with no worker beside it, so the search is limited
  // to that folder.
  fs::copy_file(bin_path("ravilo-worker-ui"), folder / "ravilo-worker-ui");
  start({}, folder / "ravilo-worker-ui");
  json e = error("spawnSidecar", {{"env", json::object()}});
  EXPECT_EQ(e, json({{"code", "SIDECAR_NOT_FOUND"},
                     {"message", "bundled sidecar missing next to " + folder.string()}}));

  // Added one by one: each later name is found only while the earlier ones
  // are missing or are folders.
  fs::copy_file(bin_path("ravilo-worker"), folder / "ravilo-worker.exe");
  spawn();
  json s = wait_state("RUNNING");
  EXPECT_EQ(lines_of(read_file(s["logPath"].get<std::string>())).at(0),
            header_of(s, folder / "ravilo-worker.exe"));

  // With the target-triple name present as well, it wins over ravilo-worker.exe, and the plain
  // ravilo-worker, now a folder, is passed over.
  fs::copy_file(bin_path("ravilo-worker"), folder / "ravilo-worker-x86_64-pc-windows-msvc.exe");
  fs::create_directory(folder / "ravilo-worker");
  spawn();
  s = wait_state("RUNNING");
  EXPECT_EQ(lines_of(read_file(s["logPath"].get<std::string>())).at(0),
            header_of(s, folder / "ravilo-worker-x86_64-pc-windows-msvc.exe"));
}

TEST_F(SupervisorE2e, EachLaunchGetsItsOwnTokenAndOnlyTheFirstTheEnrolmentToken) {
  start();
  const fs::path report = home_.path() / "env.jsonl";
  const fs::path counter = home_.path() / "counter";
  spawn({{"ENROLL_TOKEN", "enrol-123"},
         {"DEVICE_KEY_PATH", "/somewhere/else.json"},
         {"DEVWORKER_ENV_REPORT", report.string()},
         {"DEVWORKER_COUNTER_FILE", counter.string()},
         {"DEVWORKER_EXIT_AFTER_MS", "0,-"},
         {"DEVWORKER_EXIT_CODE", "3"}});
  // Launch 1 exits with status 3 at once; launch 2 is the restart 250 ms later.
  json s = wait_status([](const json& s) { return s["attempts"] == 2 && s["state"] == "RUNNING"; });
  EXPECT_EQ(s["restarts"], 1);
  EXPECT_EQ(s["lastError"], "sidecar exited (code 3); restart 1/5 in 250 ms");

  EXPECT_EQ(ok("pauseSidecar"), json(nullptr));
  EXPECT_EQ(status()["state"], "PAUSED");
  EXPECT_EQ(ok("resumeSidecar"), json(nullptr));
  // Resume starts attempt 3 as a fresh run: restarts go back to 0 and lastError is cleared.
  s = wait_status([](const json& s) { return s["attempts"] == 3 && s["state"] == "RUNNING"; });
  EXPECT_EQ(s["restarts"], 0);
  EXPECT_EQ(s["lastError"], json(nullptr));

  const auto lines = lines_of(read_file(report));
  ASSERT_EQ(lines.size(), 3u);
  std::set<std::string> digests;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i + 1);
    const json r = json::parse(lines[i]);
    // One report line per launch, 1 to 3. Only launch 1 saw the enrolment token; each had a
    // 64-character lowercase hex status token, the app's device-key path whatever the caller gave,
    // and no command-line arguments.
    EXPECT_EQ(r["launch"], i + 1);
    EXPECT_EQ(r["enrollToken"], i == 0);
    EXPECT_EQ(r["statusToken"]["length"], 64);
    EXPECT_EQ(r["statusToken"]["lowerHex"], true);
    digests.insert(r["statusToken"]["digest"].dump());
    EXPECT_EQ(r["vars"]["DEVICE_KEY_PATH"], (data() / "device-key.json").string());
    EXPECT_EQ(r["vars"]["SIDECAR_CONTROL_STDIN"], "1");
    EXPECT_EQ(r["args"], 0);
  }
  // Three distinct digests: no status token was reused across launches.
  EXPECT_EQ(digests.size(), 3u);
  // No token ever reaches a log.
  for (const auto& f : fs::directory_iterator(data() / "logs")) {
    EXPECT_EQ(read_file(f.path()).find("enrol-123"), std::string::npos);
  }
}

TEST_F(SupervisorE2e, NamesThatChangeHowTheWorkerIsLoadedAreRefusedAndTheRestReachIt) {
  start();
  // Lowercase ld_audit is refused as well, so the check does not depend on case; BASH_FUNC_ls%% is
  // the form exported bash functions take in the environment.
  const std::string refused[] = {"LD_PRELOAD", "LD_LIBRARY_PATH", "ld_audit",       "DYLD_INSERT_LIBRARIES",
                                 "GCONV_PATH", "GLIBC_TUNABLES",  "MALLOC_CHECK_",  "PATH",
                                 "PYTHONPATH", "PYTHONSTARTUP",   "NODE_OPTIONS",   "PERL5OPT",
                                 "RUBYOPT",    "BASH_ENV",        "BASH_FUNC_ls%%", "JAVA_TOOL_OPTIONS"};
  for (const auto& name : refused) {
    SCOPED_TRACE(name);
    // OLLAMA_HOST is valid and sent alongside, so one bad name is enough to refuse the whole
    // request.
    EXPECT_EQ(error("spawnSidecar", {{"env", {{"OLLAMA_HOST", "127.0.0.1:11434"}, {name, "/tmp/hook"}}}}),
              json("invalid args `env` for command `spawnSidecar`: \"" + name +
                   "\" is refused: it changes how the worker is loaded or interpreted"));
  }
  // Nothing was launched for any of them.
  EXPECT_EQ(processes_with(home_.path().string()), std::vector<pid_t>{app_->pid()});

  const fs::path report = home_.path() / "env.jsonl";
  // Names that hold refused words without being them: LDAP_URI starts with LD but not LD_,
  // OLD_LD_PRELOAD has LD_PRELOAD inside, XPATH and MODEL_PATH end in PATH, NODE_ENV and
  // PERL_LOCAL share a start with refused names. All reach the worker, so matching is not by
  // substring.
  const json accepted = {{"DEVWORKER_ENV_REPORT", report.string()},
                         {"OLLAMA_HOST", "127.0.0.1:11434"},
                         {"CONTROL_PLANE_URL", "https://cp.example"},
                         {"MODEL_DIR", "/models"},
                         {"LDAP_URI", "ldap://x"},
                         {"OLD_LD_PRELOAD", "x"},
                         {"XPATH", "x"},
                         {"MODEL_PATH", "x"},
                         {"NODE_ENV", "x"},
                         {"PERL_LOCAL", "x"}};
  spawn(accepted);
  wait_state("RUNNING");
  const auto lines = lines_of(read_file(report));
  ASSERT_EQ(lines.size(), 1u);
  // The app's own environment (HOME and PATH here), the core's own from the (default) limits, what the
  // caller gave, and the launch's own variables.
  std::set<std::string> want = {"HOME",
                                "PATH",
                                "BACKEND",
                                "WORKER_VRAM_MB",
                                "MODEL_CACHE_QUOTA_BYTES",
                                "OLLAMA_MODEL",
                                "WORKER_MODELS",
                                "SIDECAR_STATUS_TOKEN",
                                "DEVICE_KEY_PATH",
                                "SIDECAR_CONTROL_STDIN"};
  for (const auto& [name, value] : accepted.items()) want.insert(name);
  // The set must match exactly: nothing else of the app's environment reaches the worker.
  EXPECT_EQ(json::parse(lines[0])["names"].get<std::set<std::string>>(), want);
}

TEST_F(SupervisorE2e, WorkersInheritNoDescriptorFromEarlierOnes) {
  start();
  const fs::path report = home_.path() / "fds.txt";
  // Four launches in a row, each replacing the last, so later workers start after the app has held
  // earlier workers' descriptors.
  for (int i = 0; i < 4; ++i) {
    spawn({{"DEVWORKER_FD_REPORT", report.string()}});
    wait_state("RUNNING");
  }
  const auto lines = lines_of(read_file(report));
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    // Only stdin, stdout and stderr are open in each worker.
    EXPECT_TRUE(std::regex_match(line, std::regex("devworker pid=[0-9]+ fds=0,1,2")));
  }
}

TEST_F(SupervisorE2e, KillHonoursTheGracePeriod) {
  struct Row {
    const char* name;
    json env;
    json grace;
    bool exits_itself;
  };
  const fs::path stamps = home_.path() / "exits.txt";
  // Null grace sends no graceMs, so the app's default applies; 0 kills at once; 400 waits that
  // long for a worker that ignores shutdown, then kills it.
  const Row rows[] = {
      {"exits on shutdown, default grace", {}, nullptr, true},
      {"ignores shutdown, grace 0", {{"DEVWORKER_IGNORE_SHUTDOWN", "1"}}, 0, false},
      {"ignores shutdown, killed after the grace", {{"DEVWORKER_IGNORE_SHUTDOWN", "1"}}, 400, false},
  };
  start();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(stamps);
    json env = row.env;
    env["DEVWORKER_EXIT_STAMP"] = stamps.string();
    spawn(env);
    const pid_t pid = wait_state("RUNNING")["pid"].get<pid_t>();
    json args = json::object();
    if (!row.grace.is_null()) args["graceMs"] = row.grace;
    EXPECT_EQ(ok("killSidecar", args), json(nullptr));
    // Read right after the kill's reply and already DOWN, so the reply comes only once the worker
    // has stopped.
    const json s = status();
    EXPECT_EQ(s["state"], "DOWN");
    EXPECT_EQ(s["pid"], json(nullptr));
    EXPECT_EQ(s["restarts"], 0);
    EXPECT_EQ(s["lastError"], json(nullptr));
    EXPECT_FALSE(process_alive(pid));
    // A worker that exits by itself on "shutdown" stamps its exit; one that
    // was killed never got the chance.
    EXPECT_EQ(fs::exists(stamps), row.exits_itself);
  }
}

TEST_F(SupervisorE2e, CrashesRestartWithDoublingDelaysThenGiveUp) {
  start();
  const fs::path starts = home_.path() / "starts.txt";
  const fs::path exits = home_.path() / "exits.txt";
  spawn({{"DEVWORKER_EXIT_AFTER_MS", "0"},
         {"DEVWORKER_EXIT_CODE", "3"},
         {"DEVWORKER_START_STAMP", starts.string()},
         {"DEVWORKER_EXIT_STAMP", exits.string()}});
  // Delays start at 250 ms and double each time; after the fifth restart the next crash sets
  // ERROR.
  const std::vector<std::string> expected = {
      "sidecar exited (code 3); restart 1/5 in 250 ms",
      "sidecar exited (code 3); restart 2/5 in 500 ms",
      "sidecar exited (code 3); restart 3/5 in 1000 ms",
      "sidecar exited (code 3); restart 4/5 in 2000 ms",
      "sidecar exited (code 3); restart 5/5 in 4000 ms",
      "sidecar exited (code 3) after 5 restarts; giving up",
  };
  std::vector<std::string> seen;
  json s = wait_status(
      [&](const json& s) {
        // Records each new lastError text; at one poll per round trip the short delays can pass
        // unseen, which the order check below allows.
        if (s["lastError"].is_string() && (seen.empty() || seen.back() != s["lastError"])) {
          seen.push_back(s["lastError"]);
        }
        return s["state"] == "ERROR";
      },
      60s);
  EXPECT_EQ(s["restarts"], 5);
  EXPECT_EQ(s["attempts"], 6);
  EXPECT_EQ(s["pid"], json(nullptr));
  EXPECT_EQ(s["lastError"], expected.back());
  // Every text seen is one of the expected ones, in order; the long waits
  // are always seen.
  auto at = expected.begin();
  for (const auto& text : seen) {
    at = std::find(at, expected.end(), text);
    ASSERT_NE(at, expected.end()) << text;
  }
  // The 4000 ms wait is far longer than a poll, so its text must have been seen.
  EXPECT_NE(std::find(seen.begin(), seen.end(), expected[4]), seen.end());

  // No restart came before its delay: launch k+1 starts at least the delay
  // after launch k exited.
  const auto stamp_times = [](const fs::path& f) {
    std::vector<long long> t;
    // Each stamp line holds a time after its first space; comparing with delays_ms times 1000000
    // shows the stamps are in nanoseconds, so launch 2 must start at least 250000000 after launch
    // 1 ended.
    for (const auto& line : lines_of(read_file(f))) t.push_back(std::stoll(line.substr(line.find(' ') + 1)));
    return t;
  };
  const auto started = stamp_times(starts);
  const auto exited = stamp_times(exits);
  ASSERT_EQ(started.size(), 6u);
  ASSERT_EQ(exited.size(), 6u);
  const long long delays_ms[] = {250, 500, 1000, 2000, 4000};
  for (std::size_t k = 0; k < 5; ++k) {
    SCOPED_TRACE(k + 1);
    EXPECT_GE(started[k + 1] - exited[k], delays_ms[k] * 1'000'000);
  }
  for (int n = 1; n <= 6; ++n) {
    SCOPED_TRACE(n);
    std::vector<fs::path> logs;
    for (const auto& f : fs::directory_iterator(data() / "logs")) {
      // One log per attempt, picked by the attempt number that ends its name, starting with that
      // launch's header.
      if (f.path().filename().string().ends_with("-" + std::to_string(n) + ".log")) logs.push_back(f.path());
    }
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(read_file(logs[0]).starts_with("=== ZELM sidecar launch " + std::to_string(n) + " pid="));
  }
}

TEST_F(SupervisorE2e, PauseOrKillDuringARestartDelayLaunchesNothing) {
  for (const std::string command : {"pauseSidecar", "killSidecar"}) {
    SCOPED_TRACE(command);
    // Each command gets its own app run, ended by finish_app at the end of the loop.
    start();
    spawn({{"DEVWORKER_EXIT_AFTER_MS", "0"}, {"DEVWORKER_EXIT_CODE", "3"}});
    // Restart 4 waits 2000 ms: time enough to act inside the delay.
    wait_status([](const json& s) { return s["restarts"] == 4 && s["pid"].is_null(); }, 30s);
    EXPECT_EQ(ok(command), json(nullptr));
    const std::string settled = command == "pauseSidecar" ? "PAUSED" : "DOWN";
    // Watch past the end of the delay that was cut short.
    const auto until = std::chrono::steady_clock::now() + 2500ms;
    while (std::chrono::steady_clock::now() < until) {
      const json s = status();
      // ASSERT stops at the first poll that shows a launch or another state; attempts stays 4
      // throughout.
      ASSERT_EQ(s["state"], settled);
      ASSERT_EQ(s["attempts"], 4);
      ASSERT_EQ(s["pid"], json(nullptr));
      std::this_thread::sleep_for(50ms);
    }
    finish_app();
  }
}

TEST_F(SupervisorE2e, PortAnnouncementsAreParsedAndEveryLineLogged) {
  struct Row {
    const char* name;
    json env;
    bool running;
    std::vector<std::string> log;  // after the header; {port} is the real port
  };
  const Row rows[] = {
      {"malformed lines then a valid one with CR LF",
       {{"DEVWORKER_STDOUT_SCRIPT",
         "junk\\nRAVILO_STATUS_PORT=0\\nravilo_status_port={port}\\n"
         "RAVILO_STATUS_PORT= +{port} \\r\\n"},
        {"DEVWORKER_STDERR_SCRIPT", "on stderr\\r\\n"}},
       true,
       {"junk", "RAVILO_STATUS_PORT=0", "ravilo_status_port={port}", "RAVILO_STATUS_PORT= +{port} ",
        "on stderr"}},
      {"only malformed lines",
       {{"DEVWORKER_STDOUT_SCRIPT",
         "RAVILO_STATUS_PORT=-1\\nRAVILO_STATUS_PORT=65536\\nx RAVILO_STATUS_PORT=80\\n"}},
       false,
       {"RAVILO_STATUS_PORT=-1", "RAVILO_STATUS_PORT=65536", "x RAVILO_STATUS_PORT=80"}},
      {"no announcement",
       {{"DEVWORKER_NO_PORT", "1"}, {"DEVWORKER_STDERR_SCRIPT", "hello\\n"}},
       false,
       {"hello"}},
      {"invalid UTF-8 ends the output reader",
       {{"DEVWORKER_INVALID_UTF8", "1"}, {"DEVWORKER_STDERR_SCRIPT", "still logged\\n"}},
       true,
       {"RAVILO_STATUS_PORT={port}", "still logged", "before invalid utf-8"}},
  };
  start();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    spawn(row.env);
    json s = wait_status([&](const json& s) { return s["pid"].is_number(); });
    const fs::path log = s["logPath"].get<std::string>();
    // Every expected line has arrived in the log (the readers log before they
    // record a port), so the state has settled for these lines.
    const std::size_t wanted = row.log.size() + 1;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (lines_of(read_file(log)).size() < wanted && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    s = status();
    // RUNNING only after a valid announcement; otherwise the worker stays STARTING.
    EXPECT_EQ(s["state"], row.running ? "RUNNING" : "STARTING");
    ok("killSidecar");
    auto lines = lines_of(read_file(log));
    ASSERT_EQ(lines.size(), wanted) << read_file(log);
    EXPECT_EQ(lines[0], header_of(s, bin_path("ravilo-worker")));
    // The real port, from the one valid announcement (if any).
    std::string port;
    for (const auto& l : lines) {
      std::smatch m;
      // Finds the port in the one line form the rows treat as valid; [1-9] leaves out 0 and -1,
      // the anchored match leaves out the prefixed and lowercase lines, and 65536 is excluded by
      // hand.
      if (std::regex_match(l, m, std::regex("RAVILO_STATUS_PORT= ?\\+?([1-9][0-9]*) ?")) && m[1] != "65536") {
        port = m[1];
      }
    }
    std::multiset<std::string> want;
    for (auto l : row.log) {
      if (const auto at = l.find("{port}"); at != std::string::npos) l.replace(at, 6, port);
      want.insert(l);
    }
    // Compared as a multiset because stdout and stderr lines come through separate readers, so
    // their order in the log is not fixed.
    EXPECT_EQ(std::multiset<std::string>(lines.begin() + 1, lines.end()), want);
    for (const auto& l : lines) EXPECT_EQ(l.find('\r'), std::string::npos);
  }
}

// A stop that waits out a long grace holds up the commands that change state,
// in order, but never a read.
TEST_F(SupervisorE2e, ReadsAreAnsweredDuringALongStopWhileChangesWaitTheirTurn) {
  start();
  spawn({{"DEVWORKER_IGNORE_SHUTDOWN", "1"}});
  const pid_t pid = wait_state("RUNNING")["pid"].get<pid_t>();
  // send does not wait: the stop, with a 60 s grace on a worker that ignores shutdown, is still
  // running when the pause is queued behind it.
  const long stop = app_->send("killSidecar", {{"graceMs", 60000}});
  const long pause = app_->send("pauseSidecar", {{"graceMs", 0}});
  for (const char* read : {"coreStatus", "sidecarStatus", "panelStatus", "dataDir", "dataDirStatus",
                           "loadPolicy", "workerSetupStatus"}) {
    SCOPED_TRACE(read);
    // Each read gets its answer while the stop is still waiting.
    EXPECT_TRUE(app_->request(read, json::object(), 30s).contains("ok"));
  }
  // A 0 ms deadline only looks at replies already received, so these show the two changes still
  // unanswered.
  EXPECT_EQ(app_->reply_for(stop, 0ms), std::nullopt);
  EXPECT_EQ(app_->reply_for(pause, 0ms), std::nullopt);
  // The worker's end cuts the grace short; the queued change then runs.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_EQ(app_->reply_for(stop, 30s), json({{"id", stop}, {"ok", nullptr}}));
  EXPECT_EQ(app_->reply_for(pause, 30s), json({{"id", pause}, {"ok", nullptr}}));
  // PAUSED, from the pause that ran after the stop.
  EXPECT_EQ(status()["state"], "PAUSED");
}

TEST_F(SupervisorE2e, QuittingTheAppStopsEveryWorkerEvenOneThatIgnoresShutdown) {
  start();
  spawn({{"DEVWORKER_IGNORE_SHUTDOWN", "1"}});
  const pid_t pid = wait_state("RUNNING")["pid"].get<pid_t>();
  // The exit handler waits the 5000 ms grace, then kills it.
  finish_app();
  EXPECT_FALSE(process_alive(pid));
}

// Takes a little over a minute: the worker must really run 60 seconds.
TEST_F(SupervisorE2e, ARunOfAMinuteStartsTheRestartBudgetAfresh) {
  start();
  // Per launch: 1 to 4 exit at once, 5 after 61 s, 6 after 1 s, 7 at once.
  spawn({{"DEVWORKER_COUNTER_FILE", (home_.path() / "counter").string()},
         {"DEVWORKER_EXIT_AFTER_MS", "0,0,0,0,61000,1000,0"},
         {"DEVWORKER_EXIT_CODE", "3"}});
  json s = wait_status([](const json& s) { return s["attempts"] == 5 && s["state"] == "RUNNING"; }, 30s);
  EXPECT_EQ(s["restarts"], 4);
  EXPECT_EQ(s["lastError"], "sidecar exited (code 3); restart 4/5 in 2000 ms");
  // Launch 5 exits after 61 s: the count starts again at 1, with 250 ms.
  // Launch 6 lives for a second, long enough for a poll to see it.
  s = wait_status([](const json& s) { return s["attempts"] == 6; }, 120s);
  EXPECT_EQ(s["restarts"], 1);
  EXPECT_EQ(s["lastError"], "sidecar exited (code 3); restart 1/5 in 250 ms");
  // Launch 7 exits at once: the count goes on from the new start, to 2 with 500 ms.
  s = wait_status([](const json& s) { return s["restarts"] == 2; }, 30s);
  EXPECT_EQ(s["lastError"], "sidecar exited (code 3); restart 2/5 in 500 ms");
}

// A window of whole hours, `from` and `to` hours after the local hour now.
json window_around_now(int from, int to) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  auto hour = [&](int offset) {
    // Wraps into 0-23 even for negative offsets: at 00:xx an offset of -1 gives (-1 % 24 + 24) %
    // 24 = 23, so "23:00".
    const int h = ((local.tm_hour + offset) % 24 + 24) % 24;
    return std::string(h < 10 ? "0" : "") + std::to_string(h) + ":00";
  };
  return {{"enabled", true}, {"activeHours", {{"start", hour(from)}, {"end", hour(to)}, {"days", nullptr}}}};
}

TEST_F(SupervisorE2e, WaitForLimitsGivesAWorkerThatWaitsAndFollowsTheSavedLimits) {
  start();
  const std::string waiting = "waiting for your limits: outside the active-hours window in policy.json";
  // Hours 2 to 3 from now never hold the current time, so this policy excludes now.
  ASSERT_TRUE(ok("savePolicy", {{"policy", window_around_now(2, 3)}}).is_string());
  // Without the option, or with false, the refusal is an error as before.
  const json refusal = {{"code", "OUTSIDE_ACTIVE_HOURS"},
                        {"message", "outside the active-hours window in policy.json"}};
  EXPECT_EQ(error("spawnSidecar", {{"env", json::object()}}), refusal);
  EXPECT_EQ(error("spawnSidecar", {{"env", json::object()}, {"waitForLimits", false}}), refusal);
  EXPECT_EQ(
      error("spawnSidecar", {{"env", json::object()}, {"waitForLimits", "yes"}}),
      json("invalid args `waitForLimits` for command `spawnSidecar`: expected a boolean, got a string"));
  EXPECT_EQ(status(), json(nullptr));

  // With waitForLimits true the handle is given at once and the worker waits PAUSED: no launch
  // yet, attempts 0 and no log, with the gate's reason in lastError.
  EXPECT_EQ(ok("spawnSidecar", {{"env", json::object()}, {"waitForLimits", true}}), "sidecar-1");
  EXPECT_EQ(status(), json({{"id", "sidecar-1"},
                            {"state", "PAUSED"},
                            {"restarts", 0},
                            {"attempts", 0},
                            {"pid", nullptr},
                            {"lastError", waiting},
                            {"logPath", nullptr}}));
  // The owner's resume is judged by the gate as before; the keeper then
  // shows its own reason again.
  EXPECT_EQ(error("resumeSidecar"), refusal);
  wait_status([&](const json& s) { return s["lastError"] == waiting; });

  // Limits saved that allow work now: the keeper starts it.
  ASSERT_TRUE(ok("savePolicy", {{"policy", window_around_now(-1, 2)}}).is_string());
  // Hours from one before to two after hold now, so the saved policy lets the worker launch, as
  // attempt 1.
  json s = wait_state("RUNNING");
  EXPECT_EQ(s["attempts"], 1);
  EXPECT_EQ(s["lastError"], json(nullptr));
  const fs::path log = s["logPath"].get<std::string>();

  // Limits saved that exclude now: paused with the reason, and the launch
  // log tells why.
  ASSERT_TRUE(ok("savePolicy", {{"policy", window_around_now(2, 3)}}).is_string());
  s = wait_status([&](const json& st) { return st["state"] == "PAUSED" && st["pid"].is_null(); });
  EXPECT_EQ(s["lastError"], waiting);
  const std::string text = read_file(log);
  // The launch log records both changes made by the limits.
  EXPECT_NE(text.find("[zelm] resumed: within your limits\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[zelm] paused: outside the active-hours window in policy.json\n"), std::string::npos)
      << text;

  // The owner's pause takes over: the reason goes.
  EXPECT_EQ(ok("pauseSidecar"), json(nullptr));
  s = status();
  EXPECT_EQ(s["state"], "PAUSED");
  EXPECT_EQ(s["lastError"], json(nullptr));
  EXPECT_EQ(ok("killSidecar"), json(nullptr));
  EXPECT_EQ(status()["state"], "DOWN");
}

}  // namespace
}  // namespace zelm::testing
