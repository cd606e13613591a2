// A worker that fails is explained in its own terms through the real executable: the monitor's text says
// how it ended (its exit code, or the signal that stopped it), and what it wrote to its error output is
// in its launch log, which the page reads with readLogTail at the logPath of coreStatus.

#include <gtest/gtest.h>

#include <thread>

#include "app_fixture.hpp"

namespace zelm::testing {
namespace {

using nlohmann::json;

class WorkerExitE2e : public AppTest {};

TEST_F(WorkerExitE2e, TheTextSaysHowTheWorkerEndedAndItsLastWordsAreInTheLog) {
  struct Row {
    const char* name;
    json env;
    const char* last_error;
  };
  const std::string words = "enrollment refused: invalid or expired enrollment token";
  const Row rows[] = {
      {"exit code",
       {{"DEVWORKER_EXIT_AFTER_MS", "200"}, {"DEVWORKER_EXIT_CODE", "3"}},
       "sidecar exited (code 3); restart 1/5 in 250 ms"},
      {"signal",
       {{"DEVWORKER_EXIT_AFTER_MS", "200"}, {"DEVWORKER_EXIT_SIGNAL", "9"}},
       "sidecar stopped by signal 9; restart 1/5 in 250 ms"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StdioApp& app = start();
    json env = row.env;
    env["DEVWORKER_STDERR_SCRIPT"] = words + "\\n";
    spawn(env);

    // The status has no event on this transport; poll with a deadline.
    bool said = false;
    std::string tail;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline && (!said || tail.find(words) == std::string::npos)) {
      const json status = app.request("coreStatus")["ok"];
      said = said || status["lastError"] == row.last_error;
      if (said && status["logPath"].is_string()) {
        tail = app.request("readLogTail", {{"path", status["logPath"]}, {"maxBytes", 4096}})["ok"];
      }
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(said);
    EXPECT_NE(tail.find(words + "\n"), std::string::npos) << tail;
    EXPECT_EQ(app.request("killSidecar").value("ok", json("refused")), nullptr);
    finish_app();
  }
}

}  // namespace
}  // namespace zelm::testing
