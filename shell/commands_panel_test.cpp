#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/app_state.hpp"
#include "shell/bridge.hpp"
#include "shell/commands.hpp"
#include "zelm/testing/env_guard.hpp"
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
  void SetUp() override {
    SupervisorFixture::SetUp();
    // A worker that stays "STARTING": it never announces a port.
    const std::filesystem::path program = dir_.path() / "worker";
    zelm::testing::write_file(program, "#!/bin/sh\nread line\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    env_.set("RAVILO_SIDECAR_BIN", program.string());
  }

  // Starts a worker, which becomes the current one.
  std::string add_worker(AppState& state) {
    auto handle = state.contribution.start(state.data_folder, {});
    if (!handle) {
      ADD_FAILURE() << handle.error().message;
      return {};
    }
    started_.push_back(state.contribution.find(std::nullopt));
    return *handle;
  }

  // panelStatus answers exactly what sidecarStatus, coreStatus and
  // limitsStatus answer for the current worker, together.
  static void expect_both_reads(AppState& state) {
    json::Ordered panel = run(state, "panelStatus");
    json::Ordered expected = json::Ordered::object();
    expected["status"] = run(state, "sidecarStatus");
    expected["control"] = run(state, "coreStatus");
    expected["limits"] = without_machine_readings(run(state, "limitsStatus"));
    panel["limits"] = without_machine_readings(panel["limits"]);
    EXPECT_EQ(panel.dump(), expected.dump());
  }

  // The idle time and the power supply are this machine's and move between two reads: their shape is
  // checked, then they are left out.
  static json::Ordered without_machine_readings(json::Ordered limits) {
    EXPECT_TRUE(limits["idle"]["source"].is_string()) << limits.dump();
    EXPECT_TRUE(limits["idle"]["ms"].is_null() || limits["idle"]["ms"].is_number_unsigned()) << limits.dump();
    EXPECT_TRUE(limits["onBattery"].is_null() || limits["onBattery"].is_boolean()) << limits.dump();
    limits.erase("idle");
    limits.erase("onBattery");
    return limits;
  }

  zelm::testing::EnvGuard env_;
};

TEST_F(PanelStatus, WithoutAWorker) {
  AppState state;
  state.data_folder = dir_.path() / "data";
  json::Ordered panel = run(state, "panelStatus");
  panel["limits"] = without_machine_readings(panel["limits"]);
  EXPECT_EQ(
      panel.dump(),
      R"({"status":{"state":"DOWN","jobsCompleted":0,"tokensProduced":0,"uptimeMs":0,"restarts":0},)"
      R"("control":null,"limits":{"intent":"stopped","pausedUntil":null,"enrolled":false,"enrolledSince":null,)"
      R"("gate":{"allowed":true},"nextChangeAt":null,"windowOpensAt":null}})");
  expect_both_reads(state);
  // It takes no arguments: a handle given anyway changes nothing.
  json::Ordered with_handle = run(state, "panelStatus", R"({"handle":"sidecar-9"})");
  with_handle["limits"] = without_machine_readings(with_handle["limits"]);
  EXPECT_EQ(with_handle.dump(), panel.dump());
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
  EXPECT_EQ(run(state, "panelStatus")["limits"]["intent"], "contributing");
}

}  // namespace
}  // namespace zelm::shell
