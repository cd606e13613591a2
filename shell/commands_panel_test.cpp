#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/app_state.hpp"
#include "shell/bridge.hpp"
#include "shell/commands.hpp"
#include "zelm/testing/supervisor_support.hpp"

namespace zelm::shell {
namespace {

json::Ordered run(AppState& state, const std::string& command, const std::string& args = "{}") {
  static const CommandTable table = build_command_table();
  auto got = dispatch(state, table, command, json::Value::parse(args));
  if (!got) {
    ADD_FAILURE() << command << " failed";
    return nullptr;
  }
  return *got;
}

class PanelStatus : public supervisor::testing::SupervisorFixture {
 protected:
  // Puts a supervisor of a worker that stays "STARTING" (it never announces
  // a port) into the table and makes it the current one.
  std::string add_worker(AppState& state) {
    auto s = spawn_ok(script_config("read line"));
    if (!s) return {};
    const std::string handle = s->id();
    state.supervisors.emplace(handle, s);
    state.current_handle = handle;
    return handle;
  }

  // panelStatus answers exactly what sidecarStatus and coreStatus answer
  // for the current worker, together.
  static void expect_both_reads(AppState& state) {
    const json::Ordered panel = run(state, "panelStatus");
    json::Ordered expected = json::Ordered::object();
    expected["status"] = run(state, "sidecarStatus");
    expected["control"] = run(state, "coreStatus");
    EXPECT_EQ(panel.dump(), expected.dump());
  }
};

TEST_F(PanelStatus, WithoutAWorker) {
  AppState state;
  EXPECT_EQ(run(state, "panelStatus").dump(),
            R"({"status":{"state":"DOWN","jobsCompleted":0,"tokensProduced":0,"uptimeMs":0,"restarts":0},)"
            R"("control":null})");
  expect_both_reads(state);
  // It takes no arguments: a handle given anyway changes nothing.
  EXPECT_EQ(run(state, "panelStatus", R"({"handle":"sidecar-9"})").dump(), run(state, "panelStatus").dump());
}

TEST_F(PanelStatus, TheCurrentWorkersStatusAndSupervisorTogether) {
  AppState state;
  state.data_folder = dir_.path() / "data";
  const std::string first = add_worker(state);
  ASSERT_FALSE(first.empty());
  expect_both_reads(state);
  const json::Ordered one = run(state, "panelStatus");
  EXPECT_EQ(one["status"]["state"], "STARTING");
  EXPECT_EQ(one["control"]["id"], first);

  // A second worker becomes the current one: both halves follow it.
  const std::string second = add_worker(state);
  ASSERT_NE(second, first);
  expect_both_reads(state);
  EXPECT_EQ(run(state, "panelStatus")["control"]["id"], second);
}

}  // namespace
}  // namespace zelm::shell
