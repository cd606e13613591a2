// The ways out of the stdio mode end to end: an exit signal, and the end of
// input with a chat still waiting for the worker. No worker may outlive the
// app, and every request gets its reply.

#include <gtest/gtest.h>

#include "process_tools.hpp"
#include "stdio_client.hpp"

namespace zelm::testing {
namespace {

using nlohmann::json;

class StdioExit : public ::testing::Test {
 protected:
  StdioApp::Options with_home() { return {.env = {"HOME=" + home.path().string()}}; }

  // Launches a worker and waits until the supervisor sees it running.
  void start_worker(StdioApp& app, const json& env) {
    ASSERT_EQ(app.request("spawnSidecar", {{"env", env}})["ok"], "sidecar-1");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    json status;
    do {
      status = app.request("coreStatus")["ok"];
      if (status.is_object() && status["state"] == "RUNNING") return;
      // The supervisor's state has no event we could wait on from here.
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    FAIL() << "the worker never ran: " << status.dump();
  }

  TempDir home;
};

TEST_F(StdioExit, EachExitSignalStopsAWorkerThatIgnoresItsInputBeforeTheAppEnds) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    StdioApp app(with_home());
    start_worker(app, {{"DEVWORKER_IGNORE_SHUTDOWN", "1"}});
    ASSERT_EQ(processes_with("HOME=" + home.path().string()).size(), 2u);
    ASSERT_EQ(::kill(app.pid(), signal), 0);
    // The worker gets its grace period, then SIGKILL; the app exits normally.
    EXPECT_EQ(app.wait_for_exit(60s), 0);
    EXPECT_EQ(wait_no_process_with("HOME=" + home.path().string(), 5s), std::vector<pid_t>{});
  }
}

TEST_F(StdioExit, EndOfInputStopsTheWorkersFirstSoAChatInFlightIsAnswered) {
  StdioApp app(with_home());
  // The worker would take five minutes to answer.
  start_worker(app, {{"DEVWORKER_CHAT_DELAY_MS", "300000"}});
  const long chat = app.send("workerChat", {{"messages", hi}});
  app.close_stdin();
  const auto reply = app.reply_for(chat, 60s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["error"],
            json({{"code", "SHUTTING_DOWN"},
                  {"message", "ZELM Worker is shutting down; the chat was not finished."}}))
      << reply->dump();
  EXPECT_EQ(app.wait_for_exit(60s), 0);
  EXPECT_EQ(wait_no_process_with("HOME=" + home.path().string(), 5s), std::vector<pid_t>{});
}

}  // namespace
}  // namespace zelm::testing
