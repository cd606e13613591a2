#pragma once

// A test that runs the app in stdio mode with HOME in its own scratch folder
// and ends it with a clean exit.

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "stdio_client.hpp"

namespace zelm::testing {

class AppTest : public ::testing::Test {
 protected:
  void TearDown() override { finish_app(); }

  // Ends the app, which must exit with status 0.
  void finish_app() {
    if (app_) {
      EXPECT_EQ(app_->finish(60s), 0);
      app_.reset();
    }
  }

  // The app with HOME in the test's folder unless `env` sets HOME itself.
  StdioApp& start(std::vector<std::string> env = {},
                  std::filesystem::path exe = bin_path("ravilo-worker-ui")) {
    if (std::none_of(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("HOME="); })) {
      env.push_back("HOME=" + home_.path().string());
    }
    app_.emplace(StdioApp::Options{.env = std::move(env), .exe = std::move(exe)});
    return *app_;
  }

  std::filesystem::path data() const { return home_.path() / "Library" / "Application Support" / "ZELM"; }

  // Launches a worker with the given environment; returns its handle.
  std::string spawn(const nlohmann::json& env = nlohmann::json::object()) {
    const nlohmann::json reply = app_->request("spawnSidecar", {{"env", env}}, 60s);
    EXPECT_TRUE(reply.contains("ok")) << reply.dump();
    return reply.value("ok", "");
  }

  TempDir home_;
  std::optional<StdioApp> app_;
};

}  // namespace zelm::testing
