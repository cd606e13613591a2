// Idle time and power end to end: the real app in headless mode, driven
// through `ctl`, with fake desktop services on private buses and the
// stand-in worker.

#include <gtest/gtest.h>

#include <time.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "headless_app.hpp"
#include "zelm/testing/fake_desktop.hpp"
#include "zelm/testing/headless_x.hpp"

namespace zelm::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string waiting = "waiting for your limits: ";
const std::string on_battery_text = "running on battery; policy pauses contribution on battery";

std::uint64_t realtime_us() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

class IdleE2e : public HeadlessAppTest {
 protected:
  // The app in headless mode with `env` (the buses, a display) and no
  // display unless `env` names one.
  void start(std::vector<std::string> env) { (void)launch({"--headless", "--port", "0"}, std::move(env)); }

  // One command through ctl: its exit status, result or error.
  struct Reply {
    int status = -1;
    json value;
  };
  Reply ctl(const std::string& command, const json& args = json::object()) {
    Child run({bin_path("ravilo-worker-ui").string(), "ctl", command, args.dump()}, {home_env()});
    Reply reply;
    reply.status = run.wait_exit(60s).value_or(-1);
    const std::string text = reply.status == 0 ? run.out() : run.err();
    reply.value = json::parse(text, nullptr, false);
    return reply;
  }
  json ok(const std::string& command, const json& args = json::object()) {
    const Reply reply = ctl(command, args);
    EXPECT_EQ(reply.status, 0) << command << ": " << reply.value.dump();
    return reply.value;
  }

  void save_limits(json policy) { ok("savePolicy", {{"policy", std::move(policy)}}); }
  void spawn_waiting() {
    EXPECT_EQ(ok("spawnSidecar", {{"env", json::object()}, {"waitForLimits", true}}), "sidecar-1");
  }

  // The supervisor's view once `done` accepts it.
  json status_when(const std::function<bool(const json&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    json view;
    do {
      view = ok("coreStatus");
      if (done(view)) return view;
      // The app announces no change of state to a ctl client.
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "coreStatus never matched; last: " << view.dump();
    return view;
  }
  static bool running(const json& v) { return v["state"] == "RUNNING"; }
  static std::function<bool(const json&)> paused_for(const std::string& reason) {
    return [reason](const json& v) { return v["state"] == "PAUSED" && v["lastError"] == waiting + reason; };
  }

  FakeDesktop desktop_;
};

TEST_F(IdleE2e, GnomesIdleTimeStartsTheWorkerAndTheOwnersInputPausesIt) {
  auto& mutter = desktop_.start("mutter");
  ASSERT_EQ(mutter.send("idle 70000"), "ok");
  auto& upower = desktop_.start("upower");
  ASSERT_EQ(upower.send("battery 0"), "ok");
  start(desktop_.env());
  save_limits({{"enabled", true}, {"idleOnlyMinutes", 1}});
  spawn_waiting();
  status_when(running);
  // limitsStatus names where the reading comes from.
  const json limits = ok("limitsStatus");
  EXPECT_EQ(limits["idle"]["source"], "gnome");
  EXPECT_GE(limits["idle"]["ms"].get<std::uint64_t>(), 70000U);
  EXPECT_EQ(limits["onBattery"], false);

  // The owner comes back: the keeper hears it from the monitor.
  ASSERT_TRUE(mutter.holds_watches(1, 0));
  ASSERT_EQ(mutter.send("input"), "ok");
  status_when(paused_for("machine idle for 0 min; policy requires 1 min"));
  // A minute and more without input: it works again.
  ASSERT_EQ(mutter.send("idle 70000"), "ok");
  status_when(running);
}

TEST_F(IdleE2e, WithOnlyTheLoginManagerAnIdleMachineStartsTheWorker) {
  auto& logind = desktop_.start("logind");
  ASSERT_EQ(logind.send("hint 1 " + std::to_string(realtime_us() - 120000000ULL)), "ok");
  auto& upower = desktop_.start("upower");
  ASSERT_EQ(upower.send("battery 0"), "ok");
  // No session bus at all: a machine nobody is logged in to graphically.
  start(desktop_.env(false, true));
  save_limits({{"enabled", true}, {"idleOnlyMinutes", 1}});
  spawn_waiting();
  status_when(running);
  EXPECT_EQ(ok("limitsStatus")["idle"]["source"], "logind");
}

TEST_F(IdleE2e, WithNoBusAndNoDisplayTheRefusalIsAsBefore) {
  // The machine's own power supply stays out of it.
  start({"DBUS_SESSION_BUS_ADDRESS=" + no_bus, "DBUS_SYSTEM_BUS_ADDRESS=" + no_bus});
  save_limits({{"enabled", true}, {"idleOnlyMinutes", 1}, {"pauseOnBattery", false}});
  const Reply refused = ctl("spawnSidecar", {{"env", json::object()}});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.value,
            json({{"code", "NOT_IDLE"},
                  {"message", "cannot determine machine idle time; policy requires 1 min idle"}}));
  EXPECT_EQ(ok("limitsStatus")["idle"], json({{"source", "none"}, {"ms", nullptr}}));
}

TEST_F(IdleE2e, UnderAWaylandSessionTheXServerIsNotAsked) {
  const auto xvfb = find_program("Xvfb");
  if (!xvfb) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps installs it)";
  HeadlessX server;
  ASSERT_TRUE(server.start(*xvfb));
  // A Wayland session with its X server at hand: the app asks no X server
  // and, with no bus either, has no reading.
  start({"DBUS_SESSION_BUS_ADDRESS=" + no_bus, "DBUS_SYSTEM_BUS_ADDRESS=" + no_bus,
         "DISPLAY=" + server.display(), "WAYLAND_DISPLAY=wayland-0"});
  save_limits({{"enabled", true}, {"idleOnlyMinutes", 1}, {"pauseOnBattery", false}});
  const Reply refused = ctl("spawnSidecar", {{"env", json::object()}});
  EXPECT_EQ(refused.value["message"], "cannot determine machine idle time; policy requires 1 min idle");
}

TEST_F(IdleE2e, OnBatteryTheWorkerPausesAndOnMainsItResumes) {
  auto& upower = desktop_.start("upower");
  ASSERT_EQ(upower.send("battery 1"), "ok");
  start(desktop_.env());
  save_limits({{"enabled", true}});
  // Without waiting, the gate refuses with its new code.
  const Reply refused = ctl("spawnSidecar", {{"env", json::object()}});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.value, json({{"code", "ON_BATTERY"}, {"message", on_battery_text}}));
  const json limits = ok("limitsStatus");
  EXPECT_EQ(limits["onBattery"], true);
  EXPECT_EQ(limits["gate"], json({{"allowed", false}, {"code", "ON_BATTERY"}, {"message", on_battery_text}}));

  spawn_waiting();
  status_when(paused_for(on_battery_text));
  ASSERT_EQ(upower.send("battery 0"), "ok");
  status_when(running);
  ASSERT_EQ(upower.send("battery 1"), "ok");
  status_when(paused_for(on_battery_text));
}

TEST_F(IdleE2e, APolicyFileWithoutTheBatteryKeyPausesOnBatteryAndIsSavedWithIt) {
  start({"DBUS_SESSION_BUS_ADDRESS=" + no_bus, "DBUS_SYSTEM_BUS_ADDRESS=" + no_bus});
  fs::create_directories(data());
  std::ofstream(data() / "policy.json") << R"({"enabled": true, "idleOnlyMinutes": 3, "autostart": true})";
  json loaded = ok("loadPolicy");
  EXPECT_EQ(loaded["pauseOnBattery"], true);
  EXPECT_EQ(loaded["idleOnlyMinutes"], 3);
  EXPECT_EQ(loaded["autostart"], true);
  save_limits(loaded);
  const std::string saved = read_file(data() / "policy.json");
  EXPECT_NE(saved.find("  \"autostart\": true,\n  \"pauseOnBattery\": true\n}"), std::string::npos) << saved;
}

}  // namespace
}  // namespace zelm::testing
