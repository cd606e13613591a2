/*
 * Table-driven checks of engine detection: the install-folder and PATH search, reading the
 * engine's address from OLLAMA_HOST, matching the model in a tags list, reading pull progress
 * lines, and the server and model probes. Each probe is checked against a FakeEngine, which also
 * records the requests so the tests can check method, target, protocol and user agent. A last test
 * checks that detect skips later probes when an earlier one fails.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "bootstrap/setup_internal.hpp"
#include "zelm/testing/bootstrap_support.hpp"
#include "zelm/testing/fake_engine.hpp"
#include "zelm/testing/loopback.hpp"

namespace zelm::bootstrap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using zelm::testing::FakeEngine;
using zelm::testing::Reply;

using Env = std::map<std::string, std::string>;

// Captures a copy of the map, so the returned lookup owns its variables.
EnvLookup lookup(const Env& env) {
  return [env](const char* name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// An address where nothing listens: a port that was just free.
std::string closed_address() { return "http://127.0.0.1:" + std::to_string(zelm::testing::closed_port()); }

TEST(FindOllama, SearchesInstallFoldersThenPathForRegularFiles) {
  TempDir t;
  const auto local = t.file("local/Programs/Ollama/ollama");
  const auto program_files = t.file("pf/Ollama/ollama");
  const auto program_files_x86 = t.file("pfx86/Ollama/ollama");
  t.folder("bin-dir/ollama");  // a folder named like the executable
  const auto in_path = t.file("bin/ollama");
  t.folder("linked");
  // A link to a real file should be returned as the link's own path, not its target.
  fs::create_symlink(in_path, t.path() / "linked/ollama");
  t.folder("dangling");
  // A link to nothing must not count as the executable.
  fs::create_symlink(t.path() / "nowhere", t.path() / "dangling/ollama");
  t.folder("empty");
  const std::string root = t.path().string();

  struct Case {
    const char* name;
    Env env;
    std::optional<fs::path> expected;
  };
  // Each case gives a name, the variables set, and the path expected. In "local app data needs
  // Programs below it", pf holds Ollama/ollama but not Programs/Ollama/ollama, so nothing is
  // found.
  const Case cases[] = {
      {"local app data first",
       {{"LOCALAPPDATA", root + "/local"}, {"ProgramFiles", root + "/pf"}, {"PATH", root + "/bin"}},
       local},
      {"program files next",
       {{"LOCALAPPDATA", root + "/empty"}, {"ProgramFiles", root + "/pf"}},
       program_files},
      {"program files x86 last", {{"ProgramFiles(x86)", root + "/pfx86"}}, program_files_x86},
      {"local app data needs Programs below it", {{"LOCALAPPDATA", root + "/pf"}}, std::nullopt},
      {"a folder named ollama is skipped", {{"PATH", root + "/bin-dir:" + root + "/bin"}}, in_path},
      {"links are followed",
       {{"PATH", root + "/empty:" + root + "/linked:" + root + "/bin"}},
       t.path() / "linked/ollama"},
      {"dangling links do not count", {{"PATH", root + "/dangling:" + root + "/empty"}}, std::nullopt},
      {"install folders before PATH",
       {{"PATH", root + "/bin"}, {"ProgramFiles(x86)", root + "/pfx86"}},
       program_files_x86},
      {"nothing set", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Folders under a name that is not set are never searched, as "nothing set" shows with no PATH
    // at all.
    EXPECT_EQ(find_ollama(lookup(c.env)), c.expected);
  }
}

TEST(EngineAddress, OnlyAPortOnThisComputerIsTakenFromTheEnginesOwnSetting) {
  const std::string fixed = "http://127.0.0.1:11434";
  // Each pair is an OLLAMA_HOST value, or unset, and the expected address. Port 0, a leading zero,
  // ports above 65535, a missing port, text after the port, a sign, a remote or look-alike host,
  // and the https scheme all fall back to the fixed address.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, fixed},
      {"http://127.0.0.1:1", "http://127.0.0.1:1"},
      {"http://127.0.0.1:65535", "http://127.0.0.1:65535"},
      {"http://127.0.0.1:65536", fixed},
      {"http://127.0.0.1:0", fixed},
      {"http://127.0.0.1:08080", fixed},
      {"http://127.0.0.1:", fixed},
      {"http://127.0.0.1:80/x", fixed},
      {"http://127.0.0.1:+80", fixed},
      {"http://localhost:8080", "http://127.0.0.1:8080"},
      {"127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"0.0.0.0:8080", "http://127.0.0.1:8080"},
      {"0.0.0.0", fixed},
      {"127.0.0.1", fixed},
      {"http://10.0.0.1:8080", fixed},
      {"10.0.0.1:8080", fixed},
      {"http://127.0.0.1.example:8080", fixed},
      {"https://127.0.0.1:8080", fixed},
      {"", fixed},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    Env env;
    // An unset value adds no variable, which is distinct from the case that sets the variable to
    // an empty string.
    if (value) env["OLLAMA_HOST"] = *value;
    EXPECT_EQ(engine_address_from(lookup(env)), expected);
  }
}

TEST(ModelInTags, MatchesTheNameOrTheNameWithATag) {
  struct Case {
    const char* body;
    bool expected;
  };
  // The mixed case lists entries without a name, with a number as name, a bare string and another
  // model before the match. It shows these are skipped rather than ending the search. Trailing
  // text after the JSON must fail the strict parse.
  const Case cases[] = {
      {R"({"models":[{"name":"lfm3:latest"}]})", true},
      {R"({"models":[{"name":"lfm3"}]})", true},
      {R"({"models":[{"name":"lfm3:7b-q4"}]})", true},
      {R"({"models":[{"name":"lfm3-mini"}]})", false},
      {R"({"models":[{"name":"LFM3"}]})", false},
      {R"({"models":[{"name":"library/lfm3"}]})", false},
      {R"({"models":[{"model":"lfm3"},{"name":7},"lfm3",{"name":"other"},{"name":"lfm3:latest"}]})", true},
      {R"({"models":[]})", false},
      {R"({"models":{"name":"lfm3"}})", false},
      {R"({"other":[{"name":"lfm3"}]})", false},
      {R"([{"name":"lfm3"}])", false},
      {R"(not json)", false},
      {R"({"models":[{"name":"lfm3"}]} trailing)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(model_in_tags(c.body, "lfm3"), c.expected);
  }
}

TEST(ProgressLine, ReadsStatusCountsAndErrors) {
  using Kind = ProgressLine::Kind;
  struct Case {
    std::string line;
    Kind kind;
    std::string text;
    std::optional<std::uint64_t> completed;
    std::optional<std::uint64_t> total;
  };
  // Each case gives the line and the expected kind, text and counts. Ordinary and non-ASCII spaces
  // are trimmed. Fractional, negative or string counts are dropped. A non-string status leaves the
  // text empty. Only a string error makes the line an error. A duplicate key makes the whole line
  // skipped.
  const Case cases[] = {
      {R"({"status":"pulling manifest"})", Kind::progress, "pulling manifest", {}, {}},
      {R"({"status":"downloading","completed":100,"total":1000})", Kind::progress, "downloading", 100, 1000},
      {R"({"status":"downloading","completed":1.5})", Kind::progress, "downloading", {}, {}},
      // No status phrase: the owner's words for a download come later.
      {R"({"completed":-1,"total":"7"})", Kind::progress, "", {}, {}},
      {R"({"status":7,"total":18446744073709551615})", Kind::progress, "", {}, 18446744073709551615ULL},
      {R"(42)", Kind::progress, "", {}, {}},
      {"  {\"status\":\"trimmed\"}\t\r", Kind::progress, "trimmed", {}, {}},
      {"\u00A0{\"status\":\"wide space\"}\u3000", Kind::progress, "wide space", {}, {}},
      {R"({"error":"disk full","status":"x"})", Kind::error, "disk full", {}, {}},
      {R"({"error":42,"status":"still going"})", Kind::progress, "still going", {}, {}},
      {R"({"status":"a","status":"b"})", Kind::skip, "", {}, {}},
      {"not json", Kind::skip, "", {}, {}},
      {" \t ", Kind::skip, "", {}, {}},
      {"", Kind::skip, "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const ProgressLine p = read_progress_line(c.line);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.text, c.text);
    EXPECT_EQ(p.completed, c.completed);
    EXPECT_EQ(p.total, c.total);
  }
}

TEST(OllamaServerRunning, OnlyASuccessStatusCounts) {
  struct Case {
    Reply reply;
    bool expected;
  };
  // Statuses 204 and 299 count as running, 300 and above do not, and a 503 with a version body
  // still fails.
  const Case cases[] = {
      {Reply::json(R"({"version":"0.5.0"})"), true},
      {Reply::status_only(204), true},
      {Reply::status_only(299), true},
      {Reply::status_only(300), false},
      {Reply::status_only(404), false},
      {Reply::json(R"({"version":"0.5.0"})", 503), false},
      {Reply::hang(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.status);
    // A fresh engine per case, so each case sees exactly one request.
    FakeEngine engine;
    engine.on("/api/version", {c.reply});
    EXPECT_EQ(ollama_server_running(engine.address()), c.expected);
    const auto requests = engine.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/version");
    EXPECT_EQ(requests[0].version, "HTTP/1.1");
    EXPECT_EQ(requests[0].headers.at("user-agent"), "ZELM-Worker/0.1.0");
  }
  // A port where nothing listens also reads as not running.
  EXPECT_FALSE(ollama_server_running(closed_address()));
}

TEST(OllamaServerRunning, AServerThatNeverAnswersCountsAsNotRunningAfterItsTimeOut) {
  FakeEngine engine;
  engine.on("/api/version", {Reply::silent()});
  // Returns false only after the version probe's own time-out; the ten seconds below only bound
  // the wait for the closed connection.
  EXPECT_FALSE(ollama_server_running(engine.address()));
  // The client gave up and closed its connection.
  EXPECT_TRUE(engine.wait_client_gone(1, 10s));
}

TEST(ModelPresent, ReadsTheListWhateverTheStatus) {
  struct Case {
    const char* name;
    Reply reply;
    bool expected;
  };
  // A 500 status with the model listed still counts. The \xff byte makes the body invalid UTF-8,
  // so a body naming the model is rejected.
  const Case cases[] = {
      {"listed", Reply::json(R"({"models":[{"name":"lfm3:latest"}]})"), true},
      {"listed under status 500", Reply::json(R"({"models":[{"name":"lfm3:latest"}]})", 500), true},
      {"only a look-alike", Reply::json(R"({"models":[{"name":"lfm3-mini"}]})"), false},
      {"empty 404", Reply::status_only(404), false},
      {"not text", Reply::json("{\"models\":[{\"name\":\"lfm3\"}],\"x\":\"\xff\"}"), false},
      {"not JSON", Reply::json("<html>"), false},
      {"no answer", Reply::hang(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine engine;
    engine.on("/api/tags", {c.reply});
    EXPECT_EQ(model_present(engine.address()), c.expected);
    const auto requests = engine.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/tags");
    EXPECT_EQ(requests[0].headers.at("user-agent"), "ZELM-Worker/0.1.0");
  }
  // A port where nothing listens reads as no model.
  EXPECT_FALSE(model_present(closed_address()));
}

TEST(Detect, AsksTheServerOnlyWhenFoundAndTheModelOnlyWhenItRuns) {
  const fs::path exe = "/somewhere/ollama";
  struct Case {
    const char* name;
    std::optional<fs::path> found;
    int version_status;
    Detection expected;
    std::size_t version_requests;
    std::size_t tags_requests;
  };
  // The server-down case answers 503, so the tags endpoint must never be asked; the request counts
  // check that each probe ran only when the step before it succeeded.
  const Case cases[] = {
      {"no executable", std::nullopt, 200, {std::nullopt, false, false, false}, 0, 0},
      {"server down", exe, 503, {exe, true, false, false}, 1, 0},
      {"all there", exe, 200, {exe, true, true, true}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine engine;
    engine.on("/api/version", {Reply::status_only(c.version_status)});
    engine.on("/api/tags", {Reply::json(R"({"models":[{"name":"lfm3"}]})")});
    const Detection d =
        detect({.engine_address = engine.address(), .find_executable = [&] { return c.found; }});
    EXPECT_EQ(d.path, c.expected.path);
    EXPECT_EQ(d.installed, c.expected.installed);
    EXPECT_EQ(d.running, c.expected.running);
    EXPECT_EQ(d.model_present, c.expected.model_present);
    EXPECT_EQ(engine.count("/api/version"), c.version_requests);
    EXPECT_EQ(engine.count("/api/tags"), c.tags_requests);
  }
}

}  // namespace
}  // namespace zelm::bootstrap
