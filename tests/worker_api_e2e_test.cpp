// The worker API end to end: the real app over stdio with the stand-in
// worker (ravilo-worker) and its fault switches: status polls, chat,
// revocation, and the data-folder choice at start-up.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "stdio_client.hpp"

namespace zelm::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// revokeWorker returns this exact text with REVOKE_NO_SESSION, and the tests compare the whole
// error object, so the app's wording must match it word for word.
const std::string not_running =
    "The worker is not running, so it cannot revoke itself. Start it, wait for Status to show it is ready, "
    "then "
    "choose Revoke again.";

// Tests run the real app through AppTest (start, spawn, data, home_) and read either the "ok" or
// the "error" member of each JSON reply.
class WorkerApiE2e : public AppTest {
 protected:
  // The older data folder under the test's temporary home; the start-up tests seed it to see
  // whether the app copies the wallet into data() or runs from here.
  fs::path legacy() const { return home_.path() / "Library" / "Application Support" / "Ravilo"; }

  // Polls sidecarStatus until `done` holds for its result (the panel polls the
  // same way); the last view when the deadline passes first.
  json poll_status(const std::function<bool(const json&)>& done, std::chrono::milliseconds timeout = 20s) {
    // The deadline is fixed once, so the total wait stays bounded however long each request takes.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    json view;
    for (;;) {
      view = app_->request("sidecarStatus")["ok"];
      // done is checked before the deadline, so a view that satisfies it on the last round still
      // counts; on timeout the caller's EXPECTs report the last view through dump().
      if (done(view) || std::chrono::steady_clock::now() >= deadline) return view;
      // The worker's own state has no event we could wait on from here.
      std::this_thread::sleep_for(20ms);
    }
  }

  json poll_worker_state() {
    // Any state other than STARTING ends the wait; callers assert IDLE themselves, so a failed
    // start shows its real state.
    return poll_status([](const json& v) { return v["state"] != "STARTING"; });
  }
};

// With no worker started, the counters are zero, chat and revoke refuse with different codes, and
// the default folder is used with no fallback because no legacy folder was seeded.
TEST_F(WorkerApiE2e, BeforeAnyStartNothingCanBeAsked) {
  StdioApp& app = start();
  EXPECT_EQ(
      app.request("sidecarStatus")["ok"],
      json::parse(R"({"state":"DOWN","jobsCompleted":0,"tokensProduced":0,"uptimeMs":0,"restarts":0})"));
  EXPECT_EQ(app.request("workerChat", {{"messages", hi}})["error"],
            json::parse(R"({"code":"NO_SESSION","message":"Start the worker first."})"));
  EXPECT_EQ(app.request("revokeWorker")["error"],
            (json{{"code", "REVOKE_NO_SESSION"}, {"message", not_running}}));
  EXPECT_EQ(app.request("dataDirStatus")["ok"],
            (json{{"path", data().string()}, {"legacyFallback", false}, {"warning", nullptr}}));
  // Badly shaped arguments never reach the command.
  EXPECT_TRUE(app.request("workerChat", {{"messages", "hi"}})["error"].is_string());
  EXPECT_TRUE(app.request("workerChat")["error"].is_string());
  EXPECT_TRUE(app.request("revokeWorker", {{"graceMs", -1}})["error"].is_string());
}

// ENROLL_TOKEN makes the worker enroll, which gives the 500-unit bonus and writes the credential
// files checked below; the first session in a new app is "sidecar-1".
TEST_F(WorkerApiE2e, FullSessionSpawnPollChatRevoke) {
  StdioApp& app = start();
  EXPECT_EQ(spawn({{"ENROLL_TOKEN", "one-time"}}), "sidecar-1");

  const json view = poll_worker_state();
  EXPECT_EQ(view["state"], "IDLE") << view.dump();
  EXPECT_EQ(view["restarts"], 0);
  EXPECT_FALSE(view.contains("lastError"));
  EXPECT_EQ(view["wallet"]["balanceUnits"], 500);
  EXPECT_EQ(view["wallet"]["recent"][0]["kind"], "enrollment_bonus");

  // The worker echoes the last user message; 9 of 10 remain because this is the first chat drawn
  // from the allowance.
  EXPECT_EQ(app.request("workerChat", {{"messages", hi}})["ok"],
            json::parse(R"({"output":"You said: hi","remaining":9,"limit":10})"));
  // The worker only accepts lower-case roles, so it answers 400 and the app turns that into
  // WORKER_CHAT_INVALID with the same message.
  const json invalid = json::array({{{"role", "User"}, {"content", "hi"}}});
  EXPECT_EQ(app.request("workerChat", {{"messages", invalid}})["error"],
            json::parse(R"({"code":"WORKER_CHAT_INVALID",)"
                        R"("message":"That message could not be sent. Start a new chat and try again."})"));

  // The worker wrote its credentials when it enrolled.
  ASSERT_TRUE(fs::exists(data() / "device-key.json"));
  ASSERT_TRUE(fs::exists(data() / "refresh-token"));

  // A successful revoke deletes both credential files, stops the core process, and resets the
  // sidecar view to the same zeroed snapshot as before any start.
  EXPECT_EQ(app.request("revokeWorker")["ok"], nullptr);
  EXPECT_FALSE(fs::exists(data() / "device-key.json"));
  EXPECT_FALSE(fs::exists(data() / "refresh-token"));
  const json core = app.request("coreStatus")["ok"];
  EXPECT_EQ(core["state"], "DOWN");
  EXPECT_EQ(core["pid"], nullptr);
  EXPECT_EQ(
      app.request("sidecarStatus")["ok"],
      json::parse(R"({"state":"DOWN","jobsCompleted":0,"tokensProduced":0,"uptimeMs":0,"restarts":0})"));
  EXPECT_EQ(app.request("workerChat", {{"messages", hi}})["error"],
            json::parse(R"({"code":"NO_SESSION","message":"Start the worker first."})"));
  // Once the session has ended, a second revoke is refused rather than repeated.
  EXPECT_EQ(app.request("revokeWorker")["error"]["code"], "REVOKE_NO_SESSION");
}

TEST_F(WorkerApiE2e, StatusReplyFaultsShowAsStarting) {
  StdioApp& app = start();
  struct Row {
    json env;
    std::string last_error;  // empty: the worker's own view
  };
  // 65536 bytes pass and 65537 fail, so exactly 64 KiB is still accepted; chunked replies must
  // work.
  const std::vector<Row> rows = {
      {{{"DEVWORKER_CHUNKED", "1"}, {"DEVWORKER_CHUNK_SIZE", "7"}}, ""},
      {{{"DEVWORKER_REPLY_TOTAL_BYTES", "65536"}}, ""},
      {{{"DEVWORKER_REPLY_TOTAL_BYTES", "65537"}},
       "status endpoint unavailable: status response exceeded 64 KiB"},
      {{{"DEVWORKER_STATUS_STATUS", "401"}},
       "status endpoint unavailable: status endpoint answered HTTP 401"},
      {{{"DEVWORKER_STATUS_BODY", R"({"state":"IDLE","jobsCompleted":-1,"tokensProduced":0,"uptimeMs":0})"}},
       "status endpoint unavailable: status JSON is invalid: key \"jobsCompleted\" must be an unsigned "
       "64-bit "
       "integer"},
      {{{"DEVWORKER_SILENT", "1"}}, "status endpoint unavailable: status read failed: Connection timed out"},
      {{{"DEVWORKER_RESET", "before-reply"}},
       "status endpoint unavailable: status read failed: Connection reset by peer"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.env.dump());
    // All rows spawn their worker in turn within the one app started above.
    spawn(r.env);
    // RUNNING (the port is announced) before the view can tell anything.
    const json view = poll_status([&](const json& v) {
      // A fault row stays STARTING from the first poll, so it waits for the exact lastError text
      // instead of a state change.
      return r.last_error.empty() ? v["state"] != "STARTING" : v.value("lastError", "") == r.last_error;
    });
    if (r.last_error.empty()) {
      EXPECT_EQ(view["state"], "IDLE") << view.dump();
      EXPECT_FALSE(view.contains("lastError"));
    } else {
      EXPECT_EQ(view["state"], "STARTING") << view.dump();
      EXPECT_EQ(view.value("lastError", ""), r.last_error) << view.dump();
    }
  }
  (void)app;
}

TEST_F(WorkerApiE2e, ChatRepliesMapToCodes) {
  StdioApp& app = start();
  struct Row {
    json env;
    json expected;  // "ok" or "error" value
    bool ok;
  };
  // DEVWORKER_FAULT_ROUTES limits transport faults to chat so status polls still reach IDLE; an
  // unknown worker code becomes CHAT_FAILED, remaining above limit is refused as invalid, and a
  // reset after the full reply still succeeds.
  const std::vector<Row> rows = {
      {{{"DEVWORKER_CHAT_STATUS", "429"}},
       {{"code", "WORKER_CHAT_LIMIT_REACHED"},
        {"message", "Today's free messages are used up. It resets at midnight UTC."}},
       false},
      {{{"DEVWORKER_CHAT_STATUS", "503"}, {"DEVWORKER_CHAT_BODY", R"({"error":{"code":"NO_SESSION"}})"}},
       {{"code", "NO_SESSION"}, {"message", "Start the worker first."}},
       false},
      {{{"DEVWORKER_CHAT_STATUS", "418"},
        {"DEVWORKER_CHAT_BODY", R"({"error":{"code":"TEAPOT","message":"No."}})"}},
       {{"code", "CHAT_FAILED"}, {"message", "The reply failed. Try again in a moment."}},
       false},
      {{{"DEVWORKER_CHAT_BODY", R"({"output":"x","remaining":11,"limit":10})"}},
       {{"code", "CHAT_FAILED"}, {"message", "the chat reply is invalid"}},
       false},
      {{{"DEVWORKER_RESET", "after-reply"}, {"DEVWORKER_FAULT_ROUTES", "chat"}},
       json::parse(R"({"output":"You said: hi","remaining":9,"limit":10})"),
       true},
      {{{"DEVWORKER_RESET", "before-reply"}, {"DEVWORKER_FAULT_ROUTES", "chat"}},
       {{"code", "CHAT_FAILED"}, {"message", "the chat reply could not be read: Connection reset by peer"}},
       false},
      {{{"DEVWORKER_CHUNKED", "1"},
        {"DEVWORKER_REPLY_TOTAL_BYTES", "65537"},
        {"DEVWORKER_FAULT_ROUTES", "chat"}},
       {{"code", "CHAT_FAILED"}, {"message", "the chat reply exceeded 64 KiB"}},
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.env.dump());
    spawn(r.env);
    // If the worker never reaches IDLE, the chat row would test the wrong thing, so the test stops
    // there.
    ASSERT_EQ(poll_worker_state()["state"], "IDLE");
    const json reply = app.request("workerChat", {{"messages", hi}});
    // A reply missing the expected member compares as null and fails, and the full reply is
    // printed.
    EXPECT_EQ(reply.value(r.ok ? "ok" : "error", json()), r.expected) << reply.dump();
  }
}

TEST_F(WorkerApiE2e, RefusedRevokeKeepsWorkerAndCredentials) {
  StdioApp& app = start();
  struct Row {
    std::string status;
    std::string message;
  };
  // Each refusal status gets its own message under the single REVOKE_FAILED code; a 204 counts as
  // a refusal and its status appears in the text.
  const std::vector<Row> rows = {
      {"503", "the worker has no active server session; start it, then choose Revoke again"},
      {"403", "the worker could not authenticate to the server; it may already be revoked"},
      {"502",
       "the server did not confirm the revocation; this computer's saved credentials were kept. Check "
       "Diagnostics, then try again."},
      {"204", "the sidecar could not revoke this worker (HTTP 204)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.status);
    spawn({{"ENROLL_TOKEN", "one-time"}, {"DEVWORKER_REVOKE_STATUS", r.status}});
    ASSERT_EQ(poll_worker_state()["state"], "IDLE");
    EXPECT_EQ(app.request("revokeWorker")["error"],
              (json{{"code", "REVOKE_FAILED"}, {"message", r.message}}));
    // A refused revoke leaves the core running and both credential files on disk.
    EXPECT_EQ(app.request("coreStatus")["ok"]["state"], "RUNNING");
    EXPECT_TRUE(fs::exists(data() / "device-key.json"));
    EXPECT_TRUE(fs::exists(data() / "refresh-token"));
  }
}

TEST_F(WorkerApiE2e, SlowChatsNeverHoldUpPolls) {
  StdioApp& app = start();
  // The 30-second delay outlasts the 10-second timeouts below, so a poll stuck behind a chat would
  // fail.
  spawn({{"DEVWORKER_CHAT_DELAY_MS", "30000"}});
  ASSERT_EQ(poll_worker_state()["state"], "IDLE");

  std::vector<long> chats;
  // send queues each chat without waiting and returns its id for reply_for.
  for (int i = 0; i < 8; ++i) chats.push_back(app.send("workerChat", {{"messages", hi}}));
  // Every poll is answered while all eight chats still wait for the worker.
  for (int round = 0; round < 20; ++round) {
    EXPECT_EQ(app.request("sidecarStatus", json::object(), 10s)["ok"]["state"], "IDLE");
    EXPECT_EQ(app.request("coreStatus", json::object(), 10s)["ok"]["state"], "RUNNING");
  }
  // A timeout of 0 ms only looks at replies that have already arrived.
  for (const long id : chats)
    EXPECT_FALSE(app.reply_for(id, 0ms).has_value()) << "chat " << id << " answered early";

  // Stopping the worker ends the chats at once; each reports the cut.
  EXPECT_EQ(app.request("killSidecar", {{"graceMs", 5000}})["ok"], nullptr);
  for (const long id : chats) {
    const auto reply = app.reply_for(id, 20s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ((*reply)["error"]["code"], "CHAT_FAILED") << reply->dump();
  }
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The temporary stream closes at the end of its statement, so chmod acts on the finished file and
// sets the exact mode without the umask.
void write_text(const fs::path& path, const std::string& text, mode_t mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

// A policy file sits beside the two credential files in the legacy folder.
TEST_F(WorkerApiE2e, StartUpTakesOverTheLegacyWallet) {
  write_text(legacy() / "device-key.json", "legacy-key", 0600);
  write_text(legacy() / "refresh-token", "legacy-token", 0600);
  write_text(legacy() / "policy.json", "{}", 0644);
  StdioApp& app = start();
  EXPECT_EQ(app.request("dataDirStatus")["ok"],
            (json{{"path", data().string()}, {"legacyFallback", false}, {"warning", nullptr}}));
  // Both credentials arrive byte for byte in data(), and the legacy copy stays in place, so the
  // files are copied, not moved.
  EXPECT_EQ(read_text(data() / "device-key.json"), "legacy-key");
  EXPECT_EQ(read_text(data() / "refresh-token"), "legacy-token");
  struct stat st {};
  ASSERT_EQ(::stat((data() / "refresh-token").c_str(), &st), 0);
  // Masking with 07777 keeps the permission and special bits and drops the file-type bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(fs::exists(legacy() / "refresh-token"));
}

TEST_F(WorkerApiE2e, FailedTakeOverRunsOnTheLegacyFolderAndSaysSo) {
  write_text(legacy() / "device-key.json", "legacy-key", 0600);
  fs::create_directories(legacy() / "refresh-token");  // the second copy fails
  StdioApp& app = start();
  const std::string warning =
      "ZELM could not copy the Ravilo wallet from " + legacy().string() + " (cannot copy " +
      (legacy() / "refresh-token").string() + " to " + (data() / "refresh-token").string() +
      ": the source is not a regular file). The existing wallet in the Ravilo folder is "
      "still in use, so do not uninstall Ravilo Worker until the copy succeeds. Close Ravilo "
      "Worker and restart ZELM to retry.";
  // The app falls back to the legacy folder and reports the reason in its warning.
  EXPECT_EQ(app.request("dataDirStatus")["ok"],
            (json{{"path", legacy().string()}, {"legacyFallback", true}, {"warning", warning}}));
  EXPECT_EQ(app.request("dataDir")["ok"], legacy().string());
  // data() holds neither file, so no half-copied wallet is left there.
  EXPECT_FALSE(fs::exists(data() / "device-key.json"));
  EXPECT_FALSE(fs::exists(data() / "refresh-token"));
  // Printed once at start-up, before any request was served.
  const std::string line = "[zelm] " + warning + "\n";
  // Standard error arrives asynchronously, so the test waits up to 10 s for the line to appear.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (app.stderr_text().find(line) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    // The test's reader thread collects standard error; nothing to wait on.
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(app.stderr_text().find(line), std::string::npos) << app.stderr_text();
}

}  // namespace
}  // namespace zelm::testing
