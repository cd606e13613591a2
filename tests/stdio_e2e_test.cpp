// The stdio transport end to end: the real executable, its data folder under
// a temporary HOME, requests in and replies out.

#include <gtest/gtest.h>

#include <fstream>

#include "stdio_client.hpp"

namespace zelm::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test gets a fresh scratch folder to use as HOME, so every folder and file the app makes at
// start-up lands inside it and tests do not see one another's state.
class Stdio : public ::testing::Test {
 protected:
  StdioApp::Options with_home() { return {.env = {"HOME=" + home.path().string()}}; }
  // The folder the app should report for that HOME; tests compare dataDir replies against it and
  // create files under it before the app starts.
  fs::path data() const { return home.path() / "Library" / "Application Support" / "ZELM"; }
  TempDir home;
};

TEST_F(Stdio, AnswersDataDirAndConfinesLogTails) {
  StdioApp app(with_home());
  app.send_line(R"({"id":1,"command":"dataDir"})");
  // /etc/passwd exists and is readable, so the LOG_READ refusal below can only come from the check
  // that the path lies inside the logs folder.
  app.send_line(R"({"id":2,"command":"readLogTail","args":{"path":"/etc/passwd"}})");
  // Both requests were written before either reply is read, and next_line takes replies in arrival
  // order, so this also checks that replies follow request order. The expected reply is built by
  // pasting the path into JSON text, which holds while the temporary path has no character that
  // needs escaping.
  EXPECT_EQ(app.next_line(), json::parse(R"({"id":1,"ok":")" + data().string() + R"("})"));
  EXPECT_EQ(
      app.next_line(),
      json::parse(
          R"({"id":2,"error":{"code":"LOG_READ","message":"cannot read the worker log: log file must be inside the app logs folder"}})"));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_TRUE(app.garbage().empty());
  // Start-up created the layout.
  EXPECT_TRUE(fs::is_directory(data() / "logs"));
  EXPECT_TRUE(fs::is_directory(data() / "model-cache"));
}

TEST_F(Stdio, EmptyHomeFallsBackToAppData) {
  // HOME is set but empty, so it is passed over for APPDATA, and the folder then sits directly
  // under it as ZELM, without Library/Application Support.
  StdioApp app({.env = {"HOME=", "APPDATA=" + home.path().string()}});
  EXPECT_EQ(app.request("dataDir")["ok"], (home.path() / "ZELM").string());
}

TEST_F(Stdio, ReadsLogTailsWithDefaultAndClampedLimits) {
  fs::create_directories(data() / "logs");
  // 70000 bytes of 'a' plus "tail" make 70004 bytes, more than the 65536-byte default, so a
  // default read returns the last 65536 bytes, ending in "tail".
  const std::string content = std::string(70000, 'a') + "tail";
  std::ofstream(data() / "logs" / "sidecar-1-1.log") << content;
  StdioApp app(with_home());
  const std::string path = (data() / "logs" / "sidecar-1-1.log").string();
  struct Case {
    json args;
    std::string expected;
  };
  // A null maxBytes acts like an absent one; 0 returns "l", the single last byte, so a zero limit
  // is raised to one byte; 10000000 exceeds the file, so all 70004 bytes come back.
  const Case cases[] = {
      {{{"path", path}}, content.substr(content.size() - 65536)},
      {{{"path", path}, {"maxBytes", nullptr}}, content.substr(content.size() - 65536)},
      {{{"path", path}, {"maxBytes", 0}}, "l"},
      {{{"path", path}, {"maxBytes", 10000000}}, content},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(app.request("readLogTail", c.args)["ok"], c.expected);
  }
  // A missing file inside the logs folder passes the location check and fails when opened, so the
  // system's error text follows the fixed prefix.
  auto missing = app.request("readLogTail", {{"path", (data() / "logs" / "none.log").string()}});
  EXPECT_EQ(missing["error"],
            json::parse(
                R"({"code":"LOG_READ","message":"cannot read the worker log: No such file or directory"})"));
}

TEST_F(Stdio, BadInputGetsAClearErrorAndTheTransportGoesOn) {
  StdioApp app(with_home());
  struct Case {
    std::string line;
    json expected;
  };
  // Failures found before the id is accepted reply with id null; once id and command are valid the
  // caller's id is echoed, as for "x". 2^64 and 1.5 are refused as ids while 2^64-1 and -2^63 are
  // echoed exactly, so numeric ids span both the unsigned and the signed 64-bit range. A NUL byte
  // after a complete object still spoils the whole line.
  const Case cases[] = {
      {"not json",
       R"({"id":null,"error":"invalid request: syntax error while parsing value - invalid literal; last read: 'no' at line 1 column 2"})"_json},
      {"[1,2]", R"({"id":null,"error":"invalid request: expected a JSON object"})"_json},
      {R"({"command":"dataDir"})",
       R"({"id":null,"error":"invalid request: `id` must be a number or a string"})"_json},
      {R"({"id":true,"command":"dataDir"})",
       R"({"id":null,"error":"invalid request: `id` must be a number or a string"})"_json},
      {R"({"id":3,"command":7})",
       R"({"id":null,"error":"invalid request: `command` must be a string"})"_json},
      {R"({"id":4,"command":"dataDir","id":5})",
       R"({"id":null,"error":"invalid request: duplicate key \"id\" at line 1 column 32"})"_json},
      {R"({"id":"x","command":"noSuch"})", R"({"id":"x","error":"unknown command `noSuch`"})"_json},
      {R"({"id":6,"command":"readLogTail","args":{"path":5}})",
       R"({"id":6,"error":"invalid args `path` for command `readLogTail`: expected a string, got a number"})"_json},
      {R"({"id":7,"command":"readLogTail","args":{}})",
       R"({"id":7,"error":"invalid args `path` for command `readLogTail`: missing required key"})"_json},
      {R"({"id":8,"command":"readLogTail","args":{"path":"/x","maxBytes":-1}})",
       R"({"id":8,"error":"invalid args `maxBytes` for command `readLogTail`: expected an unsigned integer, got a negative number"})"_json},
      {R"({"id":9,"command":"readLogTail","args":{"path":"/x","maxBytes":1.5}})",
       R"({"id":9,"error":"invalid args `maxBytes` for command `readLogTail`: expected an unsigned integer, got a fractional number"})"_json},
      {R"({"id":18446744073709551616,"command":"dataDir"})",
       R"({"id":null,"error":"invalid request: a numeric `id` must be an integer of at most 64 bits"})"_json},
      {R"({"id":1.5,"command":"dataDir"})",
       R"({"id":null,"error":"invalid request: a numeric `id` must be an integer of at most 64 bits"})"_json},
      {R"({"id":18446744073709551615,"command":"noSuch"})",
       R"({"id":18446744073709551615,"error":"unknown command `noSuch`"})"_json},
      {R"({"id":-9223372036854775808,"command":"noSuch"})",
       R"({"id":-9223372036854775808,"error":"unknown command `noSuch`"})"_json},
      {R"({"id":11,"command":"dataDir"})" + std::string("\0junk", 5),
       R"({"id":null,"error":"invalid request: unexpected NUL byte at line 1 column 30"})"_json},
      {R"({"id":10,"command":"dataDir","args":[1]})",
       R"({"id":10,"error":"invalid args for command `dataDir`: expected a JSON object"})"_json},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // One line at a time, each reply read before the next line goes, so every bad line is shown to
    // yield exactly one reply.
    app.send_line(c.line);
    EXPECT_EQ(app.next_line(), c.expected);
  }
  // Still serving, and nothing was written into the data folder's logs.
  EXPECT_EQ(app.request("dataDir")["ok"], data().string());
  EXPECT_TRUE(fs::is_empty(data() / "logs"));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_TRUE(app.garbage().empty());
}

// The peak resident size of a process, from /proc.
long peak_kib(pid_t pid) {
  // VmHWM in /proc/<pid>/status is the peak resident set size in kB; stol skips the spaces after
  // the tag and stops at " kB". The result is -1 when the file or the field cannot be read.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(Stdio, AnOverlongLineIsRefusedWithoutBeingHeldAndReadingGoesOn) {
  StdioApp app(with_home());
  EXPECT_EQ(app.request("dataDir")["ok"], data().string());
  const long idle = peak_kib(app.pid());
  ASSERT_GT(idle, 0);
  // 64 << 20 is 67108864 bytes of padding, 64 times the 1048576-byte cap named in the reply.
  const std::string huge =
      R"({"id":1,"command":"dataDir","args":{"pad":")" + std::string(64 << 20, 'x') + R"("}})";
  app.send_line(huge);
  // The reply has id null because the line is refused by its length before any parse, so its id is
  // never read.
  EXPECT_EQ(app.next_line(), R"({"id":null,"error":"invalid request: longer than 1048576 bytes"})"_json);
  EXPECT_EQ(app.request("dataDir")["ok"], data().string());
  // Neither the line nor a parse of it was ever held: the peak stays far below
  // the line's own 64 MiB.
  EXPECT_LT(peak_kib(app.pid()) - idle, 16 * 1024);
  // Just under the cap is still a request.
  const std::string pad(1024 * 1024 - 64, 'y');
  // With its JSON wrapping this line is 1048558 bytes before the newline, 18 under the cap, so it
  // is parsed and answered as a normal request with id 2.
  app.send_line(R"({"id":2,"command":"dataDir","args":{"pad":")" + pad + R"("}})");
  EXPECT_EQ(app.next_line(), json({{"id", 2}, {"ok", data().string()}}));
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(Stdio, RepliesToSynchronousCommandsInRequestOrder) {
  StdioApp app(with_home());
  std::string batch;
  // Every third request (i % 3 == 0) is a valid dataDir and the rest name an unknown command, so
  // successes and errors interleave; all 200 go in one write, send_line adding the final newline.
  for (int i = 0; i < 200; ++i) {
    batch += i % 3 == 0 ? R"({"id":)" + std::to_string(i) + R"(,"command":"dataDir"})"
                        : R"({"id":)" + std::to_string(i) + R"(,"command":"nope"})";
    if (i + 1 < 200) batch += "\n";
  }
  app.send_line(batch);
  for (int i = 0; i < 200; ++i) {
    auto line = app.next_line();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ((*line)["id"], i);
  }
}

TEST_F(Stdio, ReportsALayoutFailureAndKeepsServing) {
  // The folder holds credentials, so it is used; its logs entry is a file.
  fs::create_directories(data());
  // device-key.json makes the app keep this folder; logs as a regular file makes creating the
  // layout fail with "Not a directory".
  std::ofstream(data() / "device-key.json") << "{}";
  std::ofstream(data() / "logs") << "x";
  StdioApp app(with_home());
  EXPECT_EQ(app.request("dataDir")["ok"], data().string());
  EXPECT_EQ(app.finish(), 0);
  // Compared whole, so the failure is written once, as one line, and nothing else reaches stderr.
  EXPECT_EQ(app.stderr_text(), "[zelm] cannot create data dir: Not a directory\n");
}

TEST_F(Stdio, AFolderThatCannotBeCreatedFallsBackToTheLegacyOne) {
  // HOME is a file, so the new folder cannot be created under it.
  const fs::path file = home.path() / "file";
  std::ofstream(file) << "x";
  StdioApp app({.env = {"HOME=" + file.string()}});
  const fs::path legacy = file / "Library" / "Application Support" / "Ravilo";
  EXPECT_EQ(app.request("dataDir")["ok"], legacy.string());
  EXPECT_EQ(app.finish(), 0);
  // Two lines, in this order: the failed wallet copy from the legacy folder, then the data-folder
  // failure.
  EXPECT_EQ(app.stderr_text(),
            "[zelm] ZELM could not copy the Ravilo wallet from " + legacy.string() +
                " (Not a directory). The existing wallet in the Ravilo folder is still in use, so "
                "do not uninstall Ravilo Worker until the copy succeeds. Close Ravilo Worker and "
                "restart ZELM to retry.\n[zelm] cannot create data dir: Not a directory\n");
}

}  // namespace
}  // namespace zelm::testing
