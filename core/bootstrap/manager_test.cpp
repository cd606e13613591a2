/*
 * Tests SetupManager end to end. Most fixture tests point it at a FakeEngine that serves scripted
 * replies per path, use a Finder to control the executable lookup, and use a TestClock to drive
 * the download speed. Other tests run a real child program as the engine on a free port. Runs are
 * started and awaited with wait_idle, or polled with wait_status. Statuses are compared as JSON
 * against expected SetupStatus values built by small helpers. Lifetime tests count the setup
 * threads by name under /proc/self/task.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bootstrap/setup_internal.hpp"
#include "zelm/testing/bootstrap_support.hpp"
#include "zelm/testing/fake_engine.hpp"
#include "zelm/testing/files.hpp"
#include "zelm/testing/loopback.hpp"

namespace zelm::bootstrap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelm::testing::FakeEngine;
using zelm::testing::Reply;
using zelm::testing::Step;

// Bounds every wait, so a broken run fails its assertion instead of hanging the suite.
constexpr auto deadline = 20s;
const fs::path exe = "/opt/engine/bin/ollama";
// The listed name only shares a prefix with the model setup looks for, so detection must treat it
// as missing.
const Reply tags_missing = Reply::json(R"({"models":[{"name":"lfm3-mini:latest"}]})");
// The model is listed second, so a match must come from searching the whole list, not from its
// first entry.
const Reply tags_present = Reply::json(R"({"models":[{"name":"other"},{"name":"lfm3:latest"}]})");

// The engine executable as a test chooses it; can hold the run inside its
// detection until released.
class Finder {
 public:
  // Counts the call and wakes wait_calls before blocking. A test can therefore see the run enter
  // detection while it is still held. The path returned is the one set when the hold ends.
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
  // Notifies after unlocking, so the woken detection thread does not at once block on the mutex
  // again.
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  // Returns false if fewer than n calls arrive before the deadline.
  bool wait_calls(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return calls_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Defaults to the fixed executable path, so most tests find an engine without calling set.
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

constexpr const char* install_text =
    "Ollama is not installed. Install it with the command below, then choose Check again.";
constexpr const char* install_command = "curl -fsSL https://ollama.com/install.sh | sh";
constexpr const char* not_finished = "Setup did not finish. Choose Set up automatically to try again.";
constexpr const char* canceled_text = "Setup canceled. Choose Set up automatically to start again.";
constexpr const char* complete = "Setup complete. Ollama and the LFM3 model are ready.";

// The status a run leaves after it found everything but the model.
SetupStatus detected_model_missing() {
  SetupStatus s;
  s.phase = Phase::required;
  s.message = "Ollama is ready, but the LFM3 model is missing. Finish setup to download it.";
  s.ollama_installed = s.ollama_running = true;
  s.ollama_path = exe.string();
  return s;
}

// A run that failed: what to do in the message, the reason in the error.
SetupStatus failed(SetupStatus s, const std::string& reason, const char* code) {
  s.running = false;
  s.phase = Phase::error;
  s.message = not_finished;
  s.error = reason;
  s.code = code;
  return s;
}

// Drops the byte counts but keeps the other fields of the status it is given.
SetupStatus canceled(SetupStatus s) {
  s.running = false;
  s.phase = Phase::canceled;
  s.message = canceled_text;
  s.downloaded_bytes.reset();
  s.total_bytes.reset();
  return s;
}

SetupStatus all_ready(const fs::path& path) {
  SetupStatus s;
  s.phase = Phase::ready;
  s.message = complete;
  s.ollama_installed = s.ollama_running = s.model_installed = s.ready = true;
  s.ollama_path = path.string();
  return s;
}

// The speed's clock, moved by the test.
class TestClock {
 public:
  // Starts at the zero time point and moves only by advance, so speed figures depend only on what
  // a test adds.
  std::chrono::steady_clock::time_point now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(std::chrono::steady_clock::duration by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point now_{};
};

class Setup : public ::testing::Test {
 protected:
  // Members are built in declaration order: engine, finder and clock come before manager, whose
  // config uses all three. The lambdas hold shared_ptr copies, so they keep finder and clock
  // alive.
  Setup()
      : finder(std::make_shared<Finder>()),
        clock(std::make_shared<TestClock>()),
        manager({.engine_address = engine.address(),
                 .find_executable = [f = finder] { return (*f)(); },
                 .engine_start_timeout = 1s,
                 .now = [c = clock] { return c->now(); }}) {
    // By default the version check answers, so the engine counts as running unless a test
    // overrides the reply.
    engine.on("/api/version", {Reply::json(R"({"version":"0.6.2"})")});
  }
  // Release comes first, so a run held in detection can reach the cancel's check point. Otherwise
  // wait_idle would time out.
  ~Setup() override {
    finder->release();
    manager.cancel();
    EXPECT_TRUE(manager.wait_idle(deadline));
  }

  // Starts a setup whose download stalls after its first 5 bytes, and waits
  // until those are counted.
  void start_stalled_download() {
    engine.on("/api/tags", {tags_missing});
    // After its first line the stream stalls for good, so the run stays inside the download until
    // canceled or shut down.
    engine.on("/api/pull",
              {Reply::stream({Step::send("{\"status\":\"downloading\",\"completed\":5}\n"), Step::stall()})});
    ASSERT_TRUE(manager.start().has_value());
    // Polls for the counted 5 bytes, so callers act on a run that is surely downloading.
    ASSERT_TRUE(wait_status(manager, [](const SetupStatus& s) { return s.downloaded_bytes == 5u; }));
  }

  SetupStatus run_to_end() {
    EXPECT_TRUE(manager.start().has_value());
    EXPECT_TRUE(manager.wait_idle(deadline));
    return manager.status();
  }

  FakeEngine engine;
  std::shared_ptr<Finder> finder;
  std::shared_ptr<TestClock> clock;
  SetupManager manager;
};

// This process's threads that carry the setup run's name (as the system
// keeps it: at most 15 bytes).
int setup_threads() {
  // The thread name is truncated to its first 15 bytes, matching what the system keeps.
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
  // This test has no fixture. The manager lives in the inner scope, so its destructor must stop
  // the stalled download and join the thread before the count below.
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
  // The only tags reply lists the model, so every tags request sees it and no pull is made.
  engine.on("/api/tags", {tags_present});
  EXPECT_EQ(to_json(run_to_end()), to_json(all_ready(exe)));
  // Every question is asked afresh: detection, then steps of the run.
  EXPECT_EQ(targets(engine), (std::vector<std::string>{"/api/version", "/api/tags", "/api/version",
                                                       "/api/tags", "/api/tags"}));
}

// Not a failure: there is nothing setup can do but say how to install it.
TEST_F(Setup, WithoutAnExecutableItAsksNothingAndSaysHowToInstall) {
  // With no executable, the run neither starts nor asks anything. It ends in the required phase
  // with the install command, not an error.
  finder->set(std::nullopt);
  SetupStatus expected;
  expected.phase = Phase::required;
  expected.message = install_text;
  expected.code = "ENGINE_MISSING";
  expected.install_command = install_command;
  EXPECT_EQ(to_json(run_to_end()), to_json(expected));
  EXPECT_TRUE(engine.requests().empty());
}

TEST_F(Setup, AnEngineThatCannotBeStartedFailsWithTheReason) {
  // The engine in front never answers: whatever the run starts does not get to listen there.
  engine.on("/api/version", {Reply::status_only(503)});
  testing::TempDir t;
  struct Case {
    const char* name;
    fs::path program;
    const char* reason;
  };
  // Each case ends with ENGINE_START. The missing path is never created in the temporary folder.
  // The scripts exit with code 3, kill themselves with signal 9, or sleep past the one-second
  // start timeout.
  const Case cases[] = {
      {"missing", t.path() / "no-such-engine", "Could not start Ollama: No such file or directory"},
      {"exits at once", t.script("exits", "exit 3"), "Ollama exited (code 3) while starting."},
      {"killed at once", t.script("killed", "kill -9 $$"), "Ollama stopped by signal 9 while starting."},
      {"never answers", t.script("silent", "exec sleep 600"),
       "Ollama was started but did not answer within 1 second."},
  };
  // All cases reuse one manager. Each run starts only after the last one went idle.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    finder->set(c.program);
    SetupStatus expected;
    // Found but never answering: installed is set, running is not.
    expected.ollama_installed = true;
    expected.ollama_path = c.program.string();
    EXPECT_EQ(to_json(run_to_end()), to_json(failed(expected, c.reason, "ENGINE_START")));
  }
}

TEST_F(Setup, DownloadProgressIsShownLineByLine) {
  // The three tags replies serve detection, the run's check before the pull, and the check after
  // it.
  engine.on("/api/tags", {tags_missing, tags_missing, tags_present});
  // Each hold pauses the stream until the test releases it, so the status can be checked after
  // each line.
  engine.on("/api/pull",
            {Reply::stream({
                Step::send("{\"status\":\"pulling manifest\"}\n"),
                Step::hold(),
                Step::send("{\"status\":\"pulling 6a0746a1ec1a\",\"completed\":100,\"total\":1000}\n"),
                Step::hold(),
                Step::send("{\"status\":\"pulling 6a0746a1ec1a\",\"completed\":500,\"total\":1000}\n"),
                Step::hold(),
                Step::send("not json at all\n{\"status\":\"verifying sha256 digest\",\"completed\":1.5}\n"),
                Step::hold(),
                Step::send("\n{\"completed\":900}\n{\"status\":\"success\"}\n"),
            })});
  ASSERT_TRUE(manager.start().has_value());

  // What the status says at each hold, and how far the clock moves before the next line.
  struct Expect {
    const char* message;
    std::optional<std::uint64_t> done;
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> speed;
    std::optional<std::uint64_t> left;
    std::chrono::seconds then;
  };
  // Worked trace: 100 of 1000 bytes gives no speed yet, then the clock moves 2 s. 500 then gives
  // (500-100)/2 = 200 bytes per second and (1000-500)/200 = 2.5 seconds left, shown as 3. The
  // non-JSON line is skipped. A fractional completed value leaves the counts and speed as they
  // were.
  const Expect steps[] = {
      {"Preparing the download…", {}, {}, {}, {}, 0s},
      {"Downloading the model…", 100, 1000, {}, {}, 2s},
      // Two seconds later: 400 bytes in 2 s, 500 left.
      {"Downloading the model…", 500, 1000, 200, 3, 0s},
      {"Verifying…", 500, 1000, 200, 3, 0s},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto& step = steps[i];
    SCOPED_TRACE(i);
    // Waits until the stream has reached its (i+1)th hold, so the line before it has been sent.
    ASSERT_TRUE(engine.wait_holding(i + 1, deadline));
    SetupStatus expected = detected_model_missing();
    expected.running = true;
    expected.phase = Phase::pulling;
    expected.message = step.message;
    expected.downloaded_bytes = step.done;
    expected.total_bytes = step.total;
    expected.bytes_per_second = step.speed;
    expected.seconds_left = step.left;
    // Polls for exact equality, because the run may not have handled the sent line yet.
    ASSERT_TRUE(wait_status(manager, [&](const SetupStatus& s) { return s == expected; }))
        << to_json(manager.status()).dump();
    // The clock moves before the release, so the next line is timed at the later moment.
    clock->advance(step.then);
    engine.release();
  }
  ASSERT_TRUE(manager.wait_idle(deadline));
  // The finished run's status carries no byte counts, even though a completed value of 900 came
  // after the last hold.
  EXPECT_EQ(to_json(manager.status()), to_json(all_ready(exe)));

  const auto requests = engine.requests();
  const auto pull =
      std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.target == "/api/pull"; });
  ASSERT_NE(pull, requests.end());
  EXPECT_EQ(pull->method, "POST");
  // The pull asks for the model by its full tagged name with streaming on.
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
    const char* code;
    std::optional<std::uint64_t> done;
    std::optional<std::uint64_t> total;
  };
  // The counts from lines before a failure stay in the failed status. The line after the error
  // line changes nothing. A refusal reports only the HTTP status, not the body's error text. A
  // stream that ends with success while the model is still missing fails with its own code.
  const Case cases[] = {
      {"error line after progress",
       {tags_missing},
       Reply::stream({Step::send(
           "{\"completed\":100,\"total\":1000}\n{\"error\":\"disk full\"}\n{\"status\":\"x\"}\n")}),
       "Ollama could not download the model: disk full",
       "DOWNLOAD",
       100,
       1000},
      {"refused",
       {tags_missing},
       Reply::json(R"({"error":"pull model manifest: file does not exist"})", 404),
       "Ollama refused the model download with HTTP 404 Not Found.",
       "DOWNLOAD",
       {},
       {}},
      {"no answer",
       {tags_missing},
       Reply::hang(),
       "Could not ask Ollama to download LFM3: Empty reply from server",
       "DOWNLOAD",
       {},
       {}},
      {"not UTF-8",
       {tags_missing},
       Reply::stream({Step::send("{\"total\":7}\n\xff\xfe\n")}),
       "Could not read Ollama download progress: stream did not contain valid UTF-8",
       "DOWNLOAD",
       {},
       7},
      {"still missing",
       {tags_missing},
       Reply::stream({Step::send("{\"status\":\"success\"}\n")}),
       "Ollama finished but the LFM3 model is still missing.",
       "MODEL_MISSING",
       {},
       {}},
  };
  // Each start clears the previous case's status, so only that case's replies shape what is
  // compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.on("/api/tags", c.tags);
    engine.on("/api/pull", {c.pull});
    SetupStatus expected = detected_model_missing();
    expected.downloaded_bytes = c.done;
    expected.total_bytes = c.total;
    EXPECT_EQ(to_json(run_to_end()), to_json(failed(expected, c.text, c.code)));
  }
}

TEST_F(Setup, WhileRunningASecondStartAndACheckChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(start_stalled_download());
  const SetupStatus during = manager.status();
  // The request count shows that neither the refused start nor the check asks the engine anything.
  const std::size_t asked = engine.requests().size();

  EXPECT_EQ(manager.start(), std::unexpected(std::string("Setup is already running.")));
  // While a run is active, check returns the run's status instead of detecting.
  EXPECT_EQ(to_json(manager.check()), to_json(during));
  EXPECT_EQ(to_json(manager.status()), to_json(during));
  EXPECT_EQ(engine.requests().size(), asked);
}

TEST_F(Setup, CancelEndsAStalledDownloadAsACancelNotAFailure) {
  ASSERT_NO_FATAL_FAILURE(start_stalled_download());

  // The engine never sends another line; the run must not wait for one. (It
  // ends at once, so "Canceling setup…" is seen only where the run is held:
  // CancelDuringDetectionEndsAtTheNextCheckPoint.)
  manager.cancel();
  ASSERT_TRUE(manager.wait_idle(deadline));
  EXPECT_EQ(to_json(manager.status()), to_json(canceled(detected_model_missing())));
  // The run must also close its connection to the stalled stream.
  EXPECT_TRUE(engine.wait_client_gone(1, deadline));
}

TEST_F(Setup, CancelWhileIdleChangesNothing) {
  manager.cancel();
  EXPECT_EQ(to_json(manager.status()), to_json(SetupStatus{}));
  // Nor after a finished run; and the next run is not canceled by it.
  finder->set(std::nullopt);
  const SetupStatus after = run_to_end();
  // The run has already written its end, so this cancel returns without touching the status.
  manager.cancel();
  EXPECT_EQ(to_json(manager.status()), to_json(after));
  EXPECT_TRUE(engine.requests().empty());
  // The later start clears the stop flag, so that run reaches its normal end.
  EXPECT_EQ(run_to_end().phase, Phase::required);
}

TEST_F(Setup, CancelDuringDetectionEndsAtTheNextCheckPoint) {
  // The held finder keeps the run inside detection, so the canceling message is visible before the
  // run reacts.
  finder->hold();
  ASSERT_TRUE(manager.start().has_value());
  ASSERT_TRUE(finder->wait_calls(1));
  manager.cancel();
  SetupStatus expected;
  expected.running = true;
  expected.message = "Canceling setup…";
  EXPECT_EQ(to_json(manager.status()), to_json(expected));
  finder->release();
  ASSERT_TRUE(manager.wait_idle(deadline));
  // After release, the run stops at its next check point. The result is canceled, built from the
  // status the cancel left.
  EXPECT_EQ(to_json(manager.status()), to_json(canceled(expected)));
}

TEST_F(Setup, ACheckClearsWhatAFailedOrCanceledRunLeftAndAStartClearsEverything) {
  engine.on("/api/tags", {tags_missing});
  engine.on("/api/pull",
            {Reply::stream({Step::send("{\"completed\":100,\"total\":1000}\n{\"error\":\"disk full\"}\n")})});
  const SetupStatus after_run = run_to_end();
  ASSERT_EQ(after_run.phase, Phase::error);
  ASSERT_EQ(after_run.downloaded_bytes, 100u);

  // Installed and running now, beside no failure and no stale progress.
  SetupStatus expected = detected_model_missing();
  // check drops the error and the stale counts, then records what it detects now: engine found and
  // running, model missing.
  EXPECT_EQ(to_json(manager.check()), to_json(expected));
  EXPECT_EQ(to_json(manager.status()), to_json(expected));

  ASSERT_NO_FATAL_FAILURE(start_stalled_download());
  manager.cancel();
  ASSERT_TRUE(manager.wait_idle(deadline));
  ASSERT_EQ(manager.status().phase, Phase::canceled);
  EXPECT_EQ(to_json(manager.check()), to_json(expected));

  // The hold freezes the run right after start, showing that start replaced the whole status with
  // the checking message.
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
    std::optional<std::string> code;
  };
  // The executable is looked at first: with none found, the result is ENGINE_MISSING even though
  // the version reply would say running.
  const Case cases[] = {
      {"not installed", std::nullopt, Reply::status_only(200), tags_present, Phase::required, install_text,
       "ENGINE_MISSING"},
      {"not running",
       exe,
       Reply::status_only(503),
       tags_present,
       Phase::required,
       "Ollama is installed but not running. Finish setup to start it and get the LFM3 model.",
       {}},
      {"model missing",
       exe,
       Reply::status_only(200),
       tags_missing,
       Phase::required,
       "Ollama is ready, but the LFM3 model is missing. Finish setup to download it.",
       {}},
      {"ready",
       exe,
       Reply::status_only(200),
       tags_present,
       Phase::ready,
       "Ollama and the LFM3 model are ready on this computer.",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    finder->set(c.found);
    engine.on("/api/version", {c.version});
    engine.on("/api/tags", {c.tags});
    const SetupStatus s = manager.check();
    EXPECT_EQ(s.phase, c.phase);
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(s.code, c.code);
    // check also stores what it returns, so a later status() matches it.
    EXPECT_EQ(s, manager.status());
    EXPECT_FALSE(s.running);
  }
}

TEST_F(Setup, RunsOnAThreadNamedForSetup) {
  finder->hold();
  ASSERT_TRUE(manager.start().has_value());
  ASSERT_TRUE(finder->wait_calls(1));
  // Counted while the run is held, so the thread is surely alive.
  EXPECT_EQ(setup_threads(), 1);
}

TEST_F(Setup, ACancelWhileTheEngineStartsEndsTheWaitAtOnce) {
  // A 503 version plus a sleeping program keeps the run in the starting phase for up to the
  // one-second timeout.
  engine.on("/api/version", {Reply::status_only(503)});
  testing::TempDir t;
  finder->set(t.script("silent", "exec sleep 600"));
  ASSERT_TRUE(manager.start().has_value());
  ASSERT_TRUE(wait_status(manager, [](const SetupStatus& s) { return s.phase == Phase::starting; }));
  // The cancel must cut that wait short; the result is canceled, not an ENGINE_START failure.
  manager.cancel();
  // Well before the second the engine is given.
  ASSERT_TRUE(manager.wait_idle(deadline));
  EXPECT_EQ(manager.status().phase, Phase::canceled);
}

// The engine's executable as the tests play it: our own stand-in server, started as "<program> serve".
const fs::path fake_engine = ZELM_FAKE_ENGINE;

// Its address when it is started: a port that was just free.
std::string free_address() { return "http://127.0.0.1:" + std::to_string(zelm::testing::closed_port()); }

// The first line of the log that holds `text`, or empty.
std::string log_line(const std::string& log, std::string_view text) {
  // Returns an empty string when the text is absent.
  const auto at = log.find(text);
  if (at == std::string::npos) return {};
  // When the text is on the first line, rfind returns npos and npos + 1 wraps to 0. On the last
  // line, the npos count makes substr run to the end.
  const auto begin = log.rfind('\n', at) + 1;
  return log.substr(begin, log.find('\n', at) - begin);
}

TEST(SetupStartsTheEngine, AnInstalledEngineThatIsNotRunningIsStartedAndTheModelDownloaded) {
  testing::TempDir data;
  // A port that was just free, so no engine is listening there before setup starts one.
  const std::string address = free_address();
  SetupManager manager({.engine_address = address, .find_executable = [] { return fake_engine; }});
  ASSERT_FALSE(ollama_server_running(address));
  SetupStatus before = manager.check();
  EXPECT_EQ(before.message,
            "Ollama is installed but not running. Finish setup to start it and get the LFM3 model.");

  ASSERT_TRUE(manager.start(data.path()).has_value());
  ASSERT_TRUE(manager.wait_idle(deadline));
  SetupStatus s = manager.status();
  ASSERT_TRUE(s.log_path.has_value());
  const fs::path log_file = *s.log_path;
  // The run log is created under the data folder's logs directory with a "setup-" file name.
  EXPECT_EQ(log_file.parent_path(), data.path() / "logs");
  EXPECT_TRUE(log_file.filename().string().starts_with("setup-"));
  s.log_path.reset();
  EXPECT_EQ(to_json(s), to_json(all_ready(fake_engine)));
  EXPECT_TRUE(ollama_server_running(address));
  // The log is readable and writable only by its owner.
  EXPECT_EQ(fs::status(log_file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The run's steps, the engine's own words (each once), and the engine's own output.
  const std::string log = zelm::testing::read_file(log_file);
  EXPECT_TRUE(log.starts_with("=== ZELM engine setup ===\n")) << log;
  const std::string started = log_line(log, "serve (pid ");
  EXPECT_TRUE(started.starts_with("started " + fake_engine.string() + " serve (pid ")) << log;
  const std::string host = address.substr(std::string("http://").size());
  // The engine's own startup line is in the log, so the child's output went into the log file.
  EXPECT_NE(log.find("\nfake engine listening on " + host + "\n"), std::string::npos) << log;
  for (const char* line :
       {"engine: pulling manifest", "engine: pulling 6a0746a1ec1a", "engine: verifying sha256 digest",
        "engine: writing manifest", "engine: success", "setup complete"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(log.find(std::string("\n") + line + "\n"), std::string::npos) << log;
  }
  // The first and last occurrences match, so the repeated pulling line is logged only once.
  EXPECT_EQ(log.find("engine: pulling 6a0746a1ec1a"), log.rfind("engine: pulling 6a0746a1ec1a"));

  // The engine setup started ends with it.
  manager.shutdown();
  EXPECT_FALSE(ollama_server_running(address));
}

TEST(SetupStartsTheEngine, ShutdownEndsARunAndTheEngineItStarted) {
  testing::TempDir t;
  // The script passes its arguments through and sets FAKE_ENGINE_PULL=stall, so the started engine
  // stalls its download after sending a total.
  const auto engine = t.script("engine", "FAKE_ENGINE_PULL=stall exec " + fake_engine.string() + " \"$@\"");
  const std::string address = free_address();
  SetupManager manager({.engine_address = address, .find_executable = [&] { return engine; }});
  ASSERT_TRUE(manager.start(t.path()).has_value());
  ASSERT_TRUE(wait_status(manager, [](const SetupStatus& s) { return s.total_bytes.has_value(); }));
  const std::string started = log_line(zelm::testing::read_file(*manager.status().log_path), "serve (pid ");
  // The pid is read from the log line the run wrote when it started the engine.
  const auto pid = std::stoi(started.substr(started.find("(pid ") + 5));
  ASSERT_TRUE(fs::exists("/proc/" + std::to_string(pid)));

  manager.shutdown();
  // Killed and reaped by the time shutdown returns.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
  EXPECT_FALSE(ollama_server_running(address));
  ASSERT_TRUE(manager.wait_idle(deadline));
  // The run failed after a stop was requested, so it ends as canceled rather than as an error.
  EXPECT_EQ(manager.status().phase, Phase::canceled);
  // Nothing starts again once the application is ending.
  ASSERT_TRUE(manager.start(t.path()).has_value());
  ASSERT_TRUE(manager.wait_idle(deadline));
  EXPECT_EQ(manager.status().error, "Could not start Ollama: the application is ending");
}

}  // namespace
}  // namespace zelm::bootstrap
