#pragma once

// A test that runs the real app headless with HOME in its own scratch folder
// and ends it with SIGTERM, after which no process of it may be left.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process_tools.hpp"
#include "stdio_client.hpp"

namespace zelm::testing {

class HeadlessAppTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (app_) {
      app_->signal(SIGTERM);
      EXPECT_EQ(app_->wait_exit(60s), 0);
      app_.reset();
    }
    EXPECT_EQ(wait_no_process_with(home_env(), 5s), std::vector<pid_t>{});
  }

  std::string home_env() const { return "HOME=" + home_.path().string(); }
  std::filesystem::path data() const { return home_.path() / "Library" / "Application Support" / "ZELM"; }

  // Starts the app with `args` and `env` (HOME added) and answers the first
  // line it prints, its address.
  std::string launch(const std::vector<std::string>& args, std::vector<std::string> env) {
    std::vector<std::string> argv = {bin_path("ravilo-worker-ui").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    env.push_back(home_env());
    app_ = std::make_unique<Child>(argv, env);
    const auto line = app_->first_line();
    if (!line) throw std::runtime_error("no address printed; stderr: " + app_->err_so_far());
    return *line;
  }

  TempDir home_;
  std::unique_ptr<Child> app_;
};

}  // namespace zelm::testing
