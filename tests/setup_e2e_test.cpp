// Engine setup through the real executable: the status right after start,
// and a computer without the engine, where setup asks no server anything.

#include <gtest/gtest.h>

#include <thread>

#include "stdio_client.hpp"

namespace zelm::testing {
namespace {

using nlohmann::json;

const json default_status =
    json::parse(R"({"running":false,"phase":"checking","message":"Checking this computer…",
  "downloadedBytes":null,"totalBytes":null,"error":null,"ollamaInstalled":false,"ollamaRunning":false,
  "modelInstalled":false,"ready":false,"ollamaPath":null})");

class SetupE2e : public ::testing::Test {
 protected:
  // PATH names only an empty folder, so the engine executable is not found.
  StdioApp::Options without_engine() {
    return {.env = {"HOME=" + home.path().string(), "PATH=" + empty_bin.path().string()}};
  }
  TempDir home;
  TempDir empty_bin;
};

TEST_F(SetupE2e, StatusRightAfterStartIsTheDefault) {
  StdioApp app(without_engine());
  EXPECT_EQ(app.request("workerSetupStatus"), json({{"id", 1}, {"ok", default_status}}));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_TRUE(app.garbage().empty());
}

TEST_F(SetupE2e, WithoutTheEngineCheckAndRunSayWhatIsMissing) {
  StdioApp app(without_engine());

  json detected = default_status;
  detected["phase"] = "required";
  detected["message"] = "Ollama is not installed. ZELM can install it and download the LFM3 model for you.";
  EXPECT_EQ(app.request("checkWorkerSetup")["ok"], detected);

  // Cancel while idle changes nothing.
  EXPECT_EQ(app.request("cancelWorkerSetup"), json({{"id", 2}, {"ok", nullptr}}));
  EXPECT_EQ(app.request("workerSetupStatus")["ok"], detected);

  EXPECT_EQ(app.request("startWorkerSetup"), json({{"id", 4}, {"ok", nullptr}}));
  // The run's end has no event on this transport; poll with a deadline.
  json status;
  const auto end = std::chrono::steady_clock::now() + 20s;
  do {
    status = app.request("workerSetupStatus")["ok"];
    if (!status["running"].get<bool>()) break;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < end);
  const std::string failure =
      "Automatic Ollama setup is available on Windows only. Install Ollama manually, then choose Check "
      "again.";
  json failed = detected;
  failed["phase"] = "error";
  failed["message"] = failure;
  failed["error"] = failure;
  EXPECT_EQ(status, failed);

  // A check keeps the failure visible until the next start.
  EXPECT_EQ(app.request("checkWorkerSetup")["ok"]["error"], failure);
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace
}  // namespace zelm::testing
