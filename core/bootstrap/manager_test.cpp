#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bootstrap/setup_internal.hpp"
#include "zelm/testing/fake_engine.hpp"

extern char** environ;

namespace zelm::bootstrap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelm::testing::FakeEngine;
using zelm::testing::Reply;
using zelm::testing::Step;

constexpr auto deadline = 20s;
const fs::path exe = "/opt/engine/bin/ollama";
const Reply tags_missing = Reply::json(R"({"models":[{"name":"lfm3-mini:latest"}]})");
const Reply tags_present = Reply::json(R"({"models":[{"name":"other"},{"name":"lfm3:latest"}]})");

// The engine executable as a test chooses it; can hold the run inside its
// detection until released.
class Finder {
 public:
  std::optional<fs::path> operator()() {
    std::unique_lock lock(mutex_);
    ++calls_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    return path_;
  }
  void set(std::optional<fs::path> path) {
    std::lock_guard lock(mutex_);
    path_ = std::move(path);
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  bool wait_calls(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return calls_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<fs::path> path_ = exe;
  bool held_ = false;
  int calls_ = 0;
};

// The status has no event of its own to wait on; poll it with a deadline.
template <typename Pred>
bool wait_status(const SetupManager& m, Pred pred) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred(m.status())) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::vector<std::string> targets(const FakeEngine& engine) {
  std::vector<std::string> out;
  for (const auto& r : engine.requests()) out.push_back(r.target);
  return out;
}

// The status a run leaves after it found everything but the model.
SetupStatus detected_model_missing() {
  SetupStatus s;
  s.phase = Phase::required;
  s.message = "Ollama is ready, but the LFM3 model is missing. Finish setup to download it.";
  s.ollama_installed = s.ollama_running = true;
  s.ollama_path = exe.string();
  return s;
}

SetupStatus failed(SetupStatus s, const std::string& text) {
  s.running = false;
  s.phase = Phase::error;
  s.message = text;
  s.error = text;
  return s;
}

class Setup : public ::testing::Test {
 protected:
  Setup()
      : finder(std::make_shared<Finder>()),
        manager({.engine_address = engine.address(), .find_executable = [f = finder] { return (*f)(); }}) {
    engine.on("/api/version", {Reply::json(R"({"version":"0.6.2"})")});
  }
  ~Setup() override {
    finder->release();
    manager.cancel();
    EXPECT_TRUE(manager.wait_idle(deadline));
  }

  // Starts a setup whose download stalls after its first 5 bytes, and waits
  // until those are counted.
  void start_stalled_download() {
    engine.on("/api/tags", {tags_missing});
    engine.on("/api/pull",
              {Reply::stream({Step::send("{\"status\":\"downloading\",\"completed\":5}\n"), Step::stall()})});
    ASSERT_TRUE(manager.start().has_value());
    ASSERT_TRUE(wait_status(manager, [](const SetupStatus& s) { return s.downloaded_bytes == 5u; }));
  }

  SetupStatus run_to_end() {
    EXPECT_TRUE(manager.start().has_value());
    EXPECT_TRUE(manager.wait_idle(deadline));
    return manager.status();
  }

  FakeEngine engine;
  std::shared_ptr<Finder> finder;
  SetupManager manager;
};

// This process's threads that carry the setup run's name (as the system
// keeps it: at most 15 bytes).
int setup_threads() {
  const std::string name = std::string("ravilo-worker-setup").substr(0, 15);
  int count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

// A finished run's thread is joined before the next starts, and a run still
// downloading is stopped and joined when its manager goes: no run outlives
// its manager (the download library's clean-up at exit must not meet one).
TEST(SetupLifetime, NoRunOutlivesItsManager) {
  zelm::testing::FakeEngine engine;
  engine.on("/api/version", {Reply::json(R"({"version":"0.6.2"})")});
  engine.on("/api/tags", {tags_missing});
  engine.on("/api/pull",
            {Reply::stream({Step::send("{\"status\":\"downloading\",\"completed\":5}\n"), Step::stall()})});
  {
    SetupManager manager({.engine_address = engine.address(), .find_executable = [] { return exe; }});
    ASSERT_TRUE(manager.start().has_value());
    ASSERT_TRUE(wait_status(manager, [](const SetupStatus& s) { return s.downloaded_bytes == 5u; }));
    EXPECT_EQ(setup_threads(), 1);
  }
  EXPECT_EQ(setup_threads(), 0);
}

TEST_F(Setup, StartsFromTheDefaultStatus) { EXPECT_EQ(to_json(manager.status()), to_json(SetupStatus{})); }

TEST_F(Setup, WithEverythingPresentNoDownloadIsRequested) {
  engine.on("/api/tags", {tags_present});
  SetupStatus expected;
  expected.phase = Phase::ready;
  expected.message = "Setup complete. Ollama and the LFM3 model are ready.";
  expected.ollama_installed = expected.ollama_running = expected.model_installed = expected.ready = true;
  expected.ollama_path = exe.string();
  EXPECT_EQ(to_json(run_to_end()), to_json(expected));
  // Every question is asked afresh: detection, then steps of the run.
  EXPECT_EQ(targets(engine), (std::vector<std::string>{"/api/version", "/api/tags", "/api/version",
                                                       "/api/tags", "/api/tags"}));
}

TEST_F(Setup, WithoutAnExecutableItAsksNothingAndFails) {
  finder->set(std::nullopt);
  SetupStatus expected;
  expected.phase = Phase::required;
  expected = failed(
      expected,
      "Automatic Ollama setup is available on Windows only. Install Ollama manually, then choose Check "
      "again.");
  EXPECT_EQ(to_json(run_to_end()), to_json(expected));
  EXPECT_TRUE(engine.requests().empty());
}

TEST_F(Setup, AServerThatDoesNotAnswerIsNotStarted) {
  engine.on("/api/version", {Reply::status_only(503)});
  SetupStatus expected;
  expected.ollama_installed = true;
  expected.ollama_path = exe.string();
  expected = failed(expected, "Automatic Ollama setup is available on Windows only.");
  EXPECT_EQ(to_json(run_to_end()), to_json(expected));
  EXPECT_EQ(targets(engine), (std::vector<std::string>{"/api/version", "/api/version"}));
}

TEST_F(Setup, DownloadProgressIsShownLineByLine) {
  engine.on("/api/tags", {tags_missing, tags_missing, tags_present});
  engine.on("/api/pull", {Reply::stream({
                             Step::send("{\"status\":\"pulling manifest\"}\n"),
                             Step::hold(),
                             Step::send("{\"status\":\"downloading\",\"completed\":100,\"total\":1000}\n"),
                             Step::hold(),
                             Step::send("not json at all\n{\"status\":\"verifying\",\"completed\":1.5}\n"),
                             Step::hold(),
                             Step::send("\n{\"completed\":900}\n{\"status\":\"success\"}\n"),
                         })});
  ASSERT_TRUE(manager.start().has_value());

  struct Expect {
    const char* message;
    std::optional<std::uint64_t> done;
    std::optional<std::uint64_t> total;
  };
  const Expect steps[] = {
      {"pulling manifest…", {}, {}},
      {"downloading…", 100, 1000},
      {"verifying…", 100, 1000},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto& step = steps[i];
    SCOPED_TRACE(step.message);
    ASSERT_TRUE(engine.wait_holding(i + 1, deadline));
    ASSERT_TRUE(wait_status(manager, [&](const SetupStatus& s) { return s.message == step.message; }));
    SetupStatus expected = detected_model_missing();
    expected.running = true;
    expected.phase = Phase::pulling;
    expected.message = step.message;
    expected.downloaded_bytes = step.done;
    expected.total_bytes = step.total;
    EXPECT_EQ(to_json(manager.status()), to_json(expected));
    engine.release();
  }
  ASSERT_TRUE(manager.wait_idle(deadline));
  SetupStatus expected;
  expected.phase = Phase::ready;
  expected.message = "Setup complete. Ollama and the LFM3 model are ready.";
  expected.ollama_installed = expected.ollama_running = expected.model_installed = expected.ready = true;
  expected.ollama_path = exe.string();
  EXPECT_EQ(to_json(manager.status()), to_json(expected));

  const auto requests = engine.requests();
  const auto pull =
      std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.target == "/api/pull"; });
  ASSERT_NE(pull, requests.end());
  EXPECT_EQ(pull->method, "POST");
  EXPECT_EQ(pull->body, R"({"name":"lfm3:latest","stream":true})");
  EXPECT_EQ(pull->headers.at("content-type"), "application/json");
  EXPECT_EQ(pull->headers.at("user-agent"), "ZELM-Worker/0.1.0");
}

TEST_F(Setup, DownloadFailuresEndTheRunWithTheirTexts) {
  struct Case {
    const char* name;
    std::vector<Reply> tags;
    Reply pull;
    const char* text;
    std::optional<std::uint64_t> done;
    std::optional<std::uint64_t> total;
  };
  const Case cases[] = {
      {"error line after progress",
       {tags_missing},
       Reply::stream({Step::send(
           "{\"completed\":100,\"total\":1000}\n{\"error\":\"disk full\"}\n{\"status\":\"x\"}\n")}),
       "Ollama could not download the model: disk full",
       100,
       1000},
      {"refused",
       {tags_missing},
       Reply::json(R"({"error":"pull model manifest: file does not exist"})", 404),
       "Ollama refused the model download with HTTP 404 Not Found.",
       {},
       {}},
      {"no answer",
       {tags_missing},
       Reply::hang(),
       "Could not ask Ollama to download LFM3: Empty reply from server",
       {},
       {}},
      {"not UTF-8",
       {tags_missing},
       Reply::stream({Step::send("{\"total\":7}\n\xff\xfe\n")}),
       "Could not read Ollama download progress: stream did not contain valid UTF-8",
       {},
       7},
      {"still missing",
       {tags_missing},
       Reply::stream({Step::send("{\"status\":\"success\"}\n")}),
       "Ollama finished but the LFM3 model is still missing.",
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.on("/api/tags", c.tags);
    engine.on("/api/pull", {c.pull});
    SetupStatus expected = detected_model_missing();
    expected.downloaded_bytes = c.done;
    expected.total_bytes = c.total;
    EXPECT_EQ(to_json(run_to_end()), to_json(failed(expected, c.text)));
  }
}

TEST_F(Setup, WhileRunningASecondStartAndACheckChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(start_stalled_download());
  const SetupStatus during = manager.status();
  const std::size_t asked = engine.requests().size();

  EXPECT_EQ(manager.start(), std::unexpected(std::string("Setup is already running.")));
  EXPECT_EQ(to_json(manager.check()), to_json(during));
  EXPECT_EQ(to_json(manager.status()), to_json(during));
  EXPECT_EQ(engine.requests().size(), asked);
}

TEST_F(Setup, CancelEndsAStalledDownloadPromptly) {
  ASSERT_NO_FATAL_FAILURE(start_stalled_download());

  manager.cancel();
  SetupStatus expected = detected_model_missing();
  expected.running = true;
  expected.phase = Phase::pulling;
  expected.message = "Canceling setup…";
  expected.downloaded_bytes = 5;
  EXPECT_EQ(to_json(manager.status()), to_json(expected));

  // The engine never sends another line; the run must not wait for one.
  ASSERT_TRUE(manager.wait_idle(deadline));
  EXPECT_EQ(to_json(manager.status()), to_json(failed(expected, "Setup was canceled.")));
  EXPECT_TRUE(engine.wait_client_gone(1, deadline));
}

TEST_F(Setup, CancelWhileIdleChangesNothing) {
  manager.cancel();
  EXPECT_EQ(to_json(manager.status()), to_json(SetupStatus{}));
  // Nor after a finished run; and the next run is not canceled by it.
  finder->set(std::nullopt);
  const SetupStatus after = run_to_end();
  manager.cancel();
  EXPECT_EQ(to_json(manager.status()), to_json(after));
  EXPECT_TRUE(engine.requests().empty());
}

TEST_F(Setup, CancelDuringDetectionEndsAtTheNextCheckPoint) {
  finder->hold();
  ASSERT_TRUE(manager.start().has_value());
  ASSERT_TRUE(finder->wait_calls(1));
  manager.cancel();
  finder->release();
  ASSERT_TRUE(manager.wait_idle(deadline));
  const SetupStatus s = manager.status();
  EXPECT_EQ(s.phase, Phase::error);
  EXPECT_EQ(s.error, "Setup was canceled.");
  EXPECT_EQ(s.message, "Setup was canceled.");
  EXPECT_FALSE(s.running);
}

TEST_F(Setup, CheckAfterAFailedRunKeepsTheErrorAndStartClearsIt) {
  finder->set(std::nullopt);
  const SetupStatus after_run = run_to_end();
  ASSERT_EQ(after_run.phase, Phase::error);

  finder->set(exe);
  engine.on("/api/version", {Reply::status_only(503)});
  SetupStatus expected = after_run;
  expected.phase = Phase::required;
  expected.message = "Ollama is installed but not running. Finish setup to start it and get the LFM3 model.";
  expected.ollama_installed = true;
  expected.ollama_path = exe.string();
  EXPECT_EQ(to_json(manager.check()), to_json(expected));
  EXPECT_EQ(to_json(manager.status()), to_json(expected));

  finder->hold();
  ASSERT_TRUE(manager.start().has_value());
  SetupStatus started;
  started.running = true;
  started.message = "Checking for Ollama…";
  EXPECT_EQ(to_json(manager.status()), to_json(started));
}

TEST_F(Setup, CheckWhenIdleDetectsAfresh) {
  struct Case {
    const char* name;
    std::optional<fs::path> found;
    Reply version;
    Reply tags;
    Phase phase;
    const char* message;
  };
  const Case cases[] = {
      {"not installed", std::nullopt, Reply::status_only(200), tags_present, Phase::required,
       "Ollama is not installed. ZELM can install it and download the LFM3 model for you."},
      {"not running", exe, Reply::status_only(503), tags_present, Phase::required,
       "Ollama is installed but not running. Finish setup to start it and get the LFM3 model."},
      {"model missing", exe, Reply::status_only(200), tags_missing, Phase::required,
       "Ollama is ready, but the LFM3 model is missing. Finish setup to download it."},
      {"ready", exe, Reply::status_only(200), tags_present, Phase::ready,
       "Ollama and the LFM3 model are ready on this computer."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    finder->set(c.found);
    engine.on("/api/version", {c.version});
    engine.on("/api/tags", {c.tags});
    const SetupStatus s = manager.check();
    EXPECT_EQ(s.phase, c.phase);
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(s, manager.status());
    EXPECT_FALSE(s.running);
  }
}

TEST_F(Setup, RunsOnAThreadNamedForSetup) {
  finder->hold();
  ASSERT_TRUE(manager.start().has_value());
  ASSERT_TRUE(finder->wait_calls(1));
  EXPECT_EQ(setup_threads(), 1);
}

TEST_F(Setup, ShutdownStopsARunAndTheEngineProcessSetupOwns) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char sleep_path[] = "/bin/sleep", arg[] = "600";
  char* argv[] = {sleep_path, arg, nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, sleep_path, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  EngineProcess process;
  process.pid = pid;
  process.stdout_fd = out[0];
  manager.adopt_engine_process(process);

  engine.on("/api/tags", {tags_missing});
  engine.on("/api/pull", {Reply::stream({Step::send("{\"completed\":1}\n"), Step::stall()})});
  ASSERT_TRUE(manager.start().has_value());
  ASSERT_TRUE(wait_status(manager, [](const SetupStatus& s) { return s.downloaded_bytes == 1u; }));

  manager.shutdown();
  // The process was killed and reaped, its stream closed.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
  EXPECT_EQ(::fcntl(out[0], F_GETFD), -1);
  ASSERT_TRUE(manager.wait_idle(deadline));
  EXPECT_EQ(manager.status().error, "Setup was canceled.");
  EXPECT_TRUE(engine.wait_client_gone(1, deadline));
}

}  // namespace
}  // namespace zelm::bootstrap
