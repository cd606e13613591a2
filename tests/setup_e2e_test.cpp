// Engine setup through the real executable, with the engine's executable played by fake-engine (found
// through PATH under the engine's name) on a loopback port named by the engine's own OLLAMA_HOST: an engine
// that is installed but stopped is started and the model downloaded; one that runs without the model gets it;
// a computer without the engine is told how to install it.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "process_tools.hpp"
#include "stdio_client.hpp"

namespace zelm::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const json default_status =
    json::parse(R"({"running":false,"phase":"checking","message":"Checking this computer…",
  "downloadedBytes":null,"totalBytes":null,"error":null,"ollamaInstalled":false,"ollamaRunning":false,
  "modelInstalled":false,"ready":false,"ollamaPath":null,"code":null,"installCommand":null,
  "bytesPerSecond":null,"secondsLeft":null,"logPath":null})");

const std::string install_text =
    "Ollama is not installed. Install it with the command below, then choose Check again.";
const std::string install_command = "curl -fsSL https://ollama.com/install.sh | sh";

class SetupE2e : public ::testing::Test {
 protected:
  SetupE2e() {
    fs::create_symlink(bin_path("fake-engine"), engine_bin.path() / "ollama");
    port = closed_port();
  }

  // PATH names only an empty folder, so the engine executable is not found.
  StdioApp::Options without_engine() {
    return {.env = {"HOME=" + home.path().string(), "PATH=" + empty_bin.path().string()}};
  }
  // PATH finds fake-engine as the engine, which listens (once started) where the app asks.
  StdioApp::Options with_engine(std::vector<std::string> extra = {}) {
    StdioApp::Options options{.env = {"HOME=" + home.path().string(),
                                      "PATH=" + engine_bin.path().string() + ":/usr/bin:/bin",
                                      "OLLAMA_HOST=" + address()}};
    options.env.insert(options.env.end(), extra.begin(), extra.end());
    return options;
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  std::string address() const { return "http://" + host(); }
  fs::path engine_path() const { return engine_bin.path() / "ollama"; }

  // The run's end has no event on this transport; poll with a deadline.
  static json run_to_end(StdioApp& app) {
    EXPECT_EQ(app.request("startWorkerSetup")["ok"], nullptr);
    return poll_status(app, [](const json& s) { return !s["running"].get<bool>(); });
  }
  template <class Done>
  static json poll_status(StdioApp& app, Done done) {
    json status;
    const auto end = std::chrono::steady_clock::now() + 30s;
    do {
      status = app.request("workerSetupStatus")["ok"];
      if (done(status)) break;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < end);
    return status;
  }

  TempDir home;
  TempDir empty_bin;
  TempDir engine_bin;
  std::uint16_t port = 0;
};

TEST_F(SetupE2e, StatusRightAfterStartIsTheDefault) {
  StdioApp app(without_engine());
  EXPECT_EQ(app.request("workerSetupStatus"), json({{"id", 1}, {"ok", default_status}}));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_TRUE(app.garbage().empty());
}

TEST_F(SetupE2e, WithoutTheEngineCheckAndRunSayHowToInstallIt) {
  StdioApp app(without_engine());

  json detected = default_status;
  detected["phase"] = "required";
  detected["message"] = install_text;
  detected["code"] = "ENGINE_MISSING";
  detected["installCommand"] = install_command;
  EXPECT_EQ(app.request("checkWorkerSetup")["ok"], detected);

  // Cancel while idle changes nothing.
  EXPECT_EQ(app.request("cancelWorkerSetup")["ok"], nullptr);
  EXPECT_EQ(app.request("workerSetupStatus")["ok"], detected);

  // The run ends where the check did: nothing failed, the owner installs the engine.
  json after = run_to_end(app);
  ASSERT_TRUE(after["logPath"].is_string());
  after["logPath"] = nullptr;
  EXPECT_EQ(after, detected);
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(SetupE2e, AnInstalledEngineThatIsStoppedIsStartedAndTheModelDownloaded) {
  StdioApp app(with_engine());
  json status = app.request("checkWorkerSetup")["ok"];
  EXPECT_EQ(status["message"],
            "Ollama is installed but not running. Finish setup to start it and get the LFM3 model.");
  EXPECT_EQ(status["ollamaInstalled"], true);
  EXPECT_EQ(status["ollamaRunning"], false);

  status = run_to_end(app);
  EXPECT_EQ(status["phase"], "ready");
  EXPECT_EQ(status["message"], "Setup complete. Ollama and the LFM3 model are ready.");
  EXPECT_EQ(status["error"], nullptr);
  EXPECT_EQ(status["ready"], true);
  EXPECT_EQ(status["ollamaPath"], engine_path().string());

  // The engine's own output is in the run's log, which the log reader serves.
  const json tail = app.request("readLogTail", {{"path", status["logPath"]}});
  ASSERT_TRUE(tail["ok"].is_string()) << tail.dump();
  const std::string log = tail["ok"];
  EXPECT_NE(log.find("fake engine listening on " + host()), std::string::npos) << log;
  EXPECT_NE(log.find("engine: verifying sha256 digest"), std::string::npos) << log;

  // A check now finds everything in place.
  EXPECT_EQ(app.request("checkWorkerSetup")["ok"]["phase"], "ready");

  // The engine setup started ends with the app.
  ASSERT_EQ(processes_with(home.path().string()).size(), 2u);
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(wait_no_process_with(home.path().string(), 10s), std::vector<pid_t>{});
}

TEST_F(SetupE2e, AnEngineRunningWithoutTheModelDownloadsIt) {
  Child engine({bin_path("fake-engine").string(), "serve"}, {"OLLAMA_HOST=" + host()});
  ASSERT_EQ(engine.first_line(), "fake engine listening on " + host());

  StdioApp app(with_engine());
  json status = app.request("checkWorkerSetup")["ok"];
  EXPECT_EQ(status["message"],
            "Ollama is ready, but the LFM3 model is missing. Finish setup to download it.");

  status = run_to_end(app);
  EXPECT_EQ(status["phase"], "ready");
  EXPECT_EQ(status["ready"], true);
  EXPECT_EQ(status["downloadedBytes"], nullptr);
  EXPECT_EQ(status["bytesPerSecond"], nullptr);
  // The engine was already running: the app started none, and leaves this one alone.
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(processes_with(home.path().string()), std::vector<pid_t>{});
  EXPECT_FALSE(engine.wait_exit(0ms).has_value());
}

TEST_F(SetupE2e, ACancelDuringTheDownloadIsNeutralAndLeavesNoProgress) {
  StdioApp app(with_engine({"FAKE_ENGINE_PULL=stall"}));
  ASSERT_EQ(app.request("startWorkerSetup")["ok"], nullptr);
  json status = poll_status(app, [](const json& s) { return s["totalBytes"].is_number(); });
  ASSERT_EQ(status["phase"], "pulling") << status.dump();
  EXPECT_EQ(status["message"], "Downloading the model…");
  EXPECT_EQ(status["totalBytes"], 3489660928u);

  EXPECT_EQ(app.request("cancelWorkerSetup")["ok"], nullptr);
  status = poll_status(app, [](const json& s) { return !s["running"].get<bool>(); });
  EXPECT_EQ(status["phase"], "canceled");
  EXPECT_EQ(status["message"], "Setup canceled. Choose Set up automatically to start again.");
  EXPECT_EQ(status["error"], nullptr);
  EXPECT_EQ(status["downloadedBytes"], nullptr);
  EXPECT_EQ(status["totalBytes"], nullptr);
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace
}  // namespace zelm::testing
