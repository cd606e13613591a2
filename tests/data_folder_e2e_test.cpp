// The data folder end to end: the real app in headless mode, under the umasks
// owners run with, leaves nothing of ours open to other users, and tightens
// what an earlier version left open.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "process_tools.hpp"
#include "stdio_client.hpp"
#include "zelm/testing/modes.hpp"

namespace zelm::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string tightened_line =
    "[zelm] made 6 entries of the data folder owner-only (an earlier version left them open to other "
    "users)\n";

class DataFolderModes : public ::testing::Test {
 protected:
  void TearDown() override { stop(); }

  std::string home_env() const { return "HOME=" + home_.path().string(); }
  fs::path data() const { return home_.path() / "Library" / "Application Support" / "ZELM"; }

  // Starts the app headless and reads the token from the address it prints.
  void start() {
    app_ = std::make_unique<Child>(
        std::vector<std::string>{bin_path("ravilo-worker-ui").string(), "--headless", "--port", "0"},
        std::vector<std::string>{home_env()});
    const auto line = app_->first_line();
    ASSERT_TRUE(line.has_value()) << app_->err_so_far();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))")))
        << *line;
    port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
    token_ = m[2];
  }

  // Ends the app with SIGTERM; what it wrote on standard error.
  std::string stop() {
    if (!app_) return {};
    app_->signal(SIGTERM);
    EXPECT_EQ(app_->wait_exit(60s), 0);
    std::string err = app_->err();
    app_.reset();
    EXPECT_EQ(wait_no_process_with(home_env(), 5s), std::vector<pid_t>{});
    return err;
  }

  json call(const std::string& command, const json& args = json::object()) {
    const std::string body = json{{"command", command}, {"args", args}}.dump();
    HttpConnection c(port_);
    auto r =
        c.exchange("POST /api/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                   "\r\nAuthorization: Bearer " + token_ +
                   "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n\r\n" + body);
    if (!r) throw std::runtime_error("no answer to " + command);
    return json::parse(r->body);
  }

  void run_worker() {
    ASSERT_TRUE(call("spawnSidecar", {{"env", {{"ENROLL_TOKEN", "one-time"}}}}).contains("ok"));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    json status;
    do {
      status = call("coreStatus")["ok"];
      if (status.is_object() && status["state"] == "RUNNING") return;
      // The supervisor's state has no event we could wait on from here.
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    FAIL() << "the worker never ran: " << status.dump();
  }

  TempDir home_;
  std::unique_ptr<Child> app_;
  std::uint16_t port_ = 0;
  std::string token_;
};

TEST_F(DataFolderModes, EverythingOfOursIsOwnerOnlyWhateverTheUmask) {
  for (const mode_t mask : {000, 022}) {
    SCOPED_TRACE(mask);
    fs::remove_all(home_.path() / "Library");
    {
      UmaskGuard umask(mask);
      start();
    }
    ASSERT_TRUE(call("savePolicy", {{"policy", {{"enabled", true}}}}).contains("ok"));
    run_worker();
    // The folder, its sub-folders, the lock and socket, the address file, the limits, the launch log, the
    // worker's record and credentials.
    for (const char* entry : {"instance.lock", "instance.sock", "control-panel-url", "policy.json",
                              "worker.json", "device-key.json"}) {
      SCOPED_TRACE(entry);
      EXPECT_TRUE(fs::exists(fs::symlink_status(data() / entry)));
    }
    EXPECT_EQ(entries_not_owner_only(data()), (std::map<std::string, int>{}));
    for (const fs::path& parent :
         {home_.path() / "Library", home_.path() / "Library" / "Application Support"})
      EXPECT_EQ(mode_of(parent), 0700) << parent;
    // Nothing was there to tighten.
    EXPECT_EQ(stop().find("owner-only"), std::string::npos);
  }
}

TEST_F(DataFolderModes, AnEarlierVersionsOpenFolderIsTightenedAtStartWithOneLine) {
  // As an earlier version left it under umask 022.
  for (const fs::path& folder : {data(), data() / "logs", data() / "model-cache"}) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755));
  }
  for (const fs::path& file :
       {data() / "logs" / "sidecar-1-1.log", data() / "instance.lock", data() / "device-key.json"}) {
    write_file(file, "x");
    fs::permissions(file, fs::perms(0644));
  }
  UmaskGuard umask(022);
  start();
  EXPECT_EQ(entries_not_owner_only(data()), (std::map<std::string, int>{}));
  const std::string err = stop();
  EXPECT_NE(err.find(tightened_line), std::string::npos) << err;
  EXPECT_EQ(err.find("owner-only"), err.rfind("owner-only")) << err;  // one line

  // The next start has nothing left to say.
  start();
  EXPECT_EQ(stop().find("owner-only"), std::string::npos);
}

}  // namespace
}  // namespace zelm::testing
