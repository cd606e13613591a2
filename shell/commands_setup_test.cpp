/*
 * Drives the setup commands through dispatch against an AppState whose engine search is a
 * HeldSearch, so a run can be frozen at a known point. Tests start a run and wait until it has
 * entered the search. They then compare the whole status JSON while the run is held, after cancel,
 * and after release. The fixture releases the search and waits for the run to end before state is
 * destroyed.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "shell/app_state.hpp"
#include "shell/bridge.hpp"
#include "shell/commands.hpp"

namespace zelm::shell {
namespace {

using namespace std::chrono_literals;

// Holds a setup run inside its search for the engine until released; finds
// nothing, so no run ever reaches the network.
struct HeldSearch {
  std::mutex mutex;
  std::condition_variable changed;
  // held blocks find until release; entered records that a run has reached the search.
  bool held = true;
  bool entered = false;

  // Marks entry and wakes wait_entered before blocking, then finds no engine once released.
  std::optional<std::filesystem::path> find() {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return !held; });
    return std::nullopt;
  }
  bool wait_entered() {
    std::unique_lock lock(mutex);
    // Gives up after 20 seconds and returns false, so a run that never starts fails the test
    // instead of hanging.
    return changed.wait_for(lock, 20s, [&] { return entered; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      held = false;
    }
    // Notifies after the lock is dropped; the flag was changed under the lock, so no waiter misses
    // the release.
    changed.notify_all();
  }
};

class SetupCommands : public ::testing::Test {
 protected:
  // Releasing first lets any held run finish, so wait_idle can succeed before the fixture's
  // members are destroyed.
  ~SetupCommands() override {
    search->release();
    EXPECT_TRUE(state.setup.wait_idle(20s));
  }

  CommandResult call(std::string_view command) {
    return dispatch(state, table, command, json::Value::object());
  }
  std::string status_text() { return call("workerSetupStatus")->dump(); }

  // Shared so that the find_executable lambda keeps the search alive for as long as the setup
  // config holds it.
  std::shared_ptr<HeldSearch> search = std::make_shared<HeldSearch>();
  AppState state{bootstrap::SetupConfig{.engine_address = "http://127.0.0.1:9",
                                        .find_executable = [s = search] { return s->find(); }}};
  CommandTable table = build_command_table();
};

TEST_F(SetupCommands, StatusStartsAsTheDefault) {
  EXPECT_EQ(status_text(),
            R"({"running":false,"phase":"checking","message":"Checking this computer…",)"
            R"("downloadedBytes":null,"totalBytes":null,"error":null,"ollamaInstalled":false,)"
            R"("ollamaRunning":false,"modelInstalled":false,"ready":false,"ollamaPath":null,"code":null,)"
            R"("installCommand":null,"bytesPerSecond":null,"secondsLeft":null,"logPath":null})");
}

TEST_F(SetupCommands, ASecondStartIsRefusedAndCancelEndsTheRun) {
  ASSERT_EQ(call("startWorkerSetup"), json::Ordered(nullptr));
  // Waiting for entry fixes the running status: the run is known to be inside the search.
  ASSERT_TRUE(search->wait_entered());
  const std::string running =
      R"({"running":true,"phase":"checking","message":"Checking for Ollama…",)"
      R"("downloadedBytes":null,"totalBytes":null,"error":null,"ollamaInstalled":false,)"
      R"("ollamaRunning":false,"modelInstalled":false,"ready":false,"ollamaPath":null,"code":null,)"
      R"("installCommand":null,"bytesPerSecond":null,"secondsLeft":null,"logPath":null})";
  EXPECT_EQ(status_text(), running);

  EXPECT_EQ(call("startWorkerSetup"),
            std::unexpected(Failure(CoreError::make("SETUP_START", "Setup is already running."))));
  // A check during the run answers the run's status without detecting.
  EXPECT_EQ(call("checkWorkerSetup")->dump(), running);

  // The run is still held, so the status shows the cancel in progress until release lets the run
  // end as canceled.
  EXPECT_EQ(call("cancelWorkerSetup"), json::Ordered(nullptr));
  EXPECT_EQ(call("workerSetupStatus")->at("message"), "Canceling setup…");
  search->release();
  ASSERT_TRUE(state.setup.wait_idle(20s));
  EXPECT_EQ(
      status_text(),
      R"({"running":false,"phase":"canceled","message":"Setup canceled. Choose Set up automatically to start )"
      R"(again.","downloadedBytes":null,"totalBytes":null,"error":null,"ollamaInstalled":false,)"
      R"("ollamaRunning":false,"modelInstalled":false,"ready":false,"ollamaPath":null,"code":null,)"
      R"("installCommand":null,"bytesPerSecond":null,"secondsLeft":null,"logPath":null})");
}

TEST_F(SetupCommands, CancelWhileIdleChangesNothing) {
  const std::string before = status_text();
  EXPECT_EQ(call("cancelWorkerSetup"), json::Ordered(nullptr));
  EXPECT_EQ(status_text(), before);
  // The next run goes its normal way.
  search->release();
  ASSERT_EQ(call("startWorkerSetup"), json::Ordered(nullptr));
  ASSERT_TRUE(state.setup.wait_idle(20s));
  EXPECT_EQ(call("workerSetupStatus")->at("code"), "ENGINE_MISSING");
}

TEST_F(SetupCommands, CheckDetectsWhenIdle) {
  search->release();
  const std::string detected =
      R"({"running":false,"phase":"required","message":"Ollama is not installed. Install it with the command )"
      R"(below, then choose Check again.","downloadedBytes":null,"totalBytes":null,"error":null,)"
      R"("ollamaInstalled":false,"ollamaRunning":false,"modelInstalled":false,"ready":false,"ollamaPath":null,)"
      R"("code":"ENGINE_MISSING","installCommand":"curl -fsSL https://ollama.com/install.sh | sh",)"
      R"("bytesPerSecond":null,"secondsLeft":null,"logPath":null})";
  // With no run going, the check detects at once, and the status then reports the same result.
  EXPECT_EQ(call("checkWorkerSetup")->dump(), detected);
  EXPECT_EQ(status_text(), detected);
}

}  // namespace
}  // namespace zelm::shell
