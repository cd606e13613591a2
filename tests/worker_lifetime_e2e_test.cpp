// The worker never outlives its app, end to end: the real app, killed with SIGKILL while its worker
// ignores the end of its input, leaves no worker behind, and a restart runs exactly one. Where the worker
// escapes the tie (as every worker does where the system has none), the next start ends it, and never a
// process that merely took over its id.

#include <gtest/gtest.h>

#include <fstream>

#include "app_in_mode.hpp"

namespace zelm::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Running, and not an ended process waiting to be reaped.
bool running(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

json env_report(const fs::path& file) {
  std::ifstream in(file);
  std::string last;
  for (std::string line; std::getline(in, line);) last = line;
  return last.empty() ? json() : json::parse(last);
}

class WorkerLifetime : public ::testing::TestWithParam<AppMode> {
 protected:
  void TearDown() override { EXPECT_EQ(wait_no_process_with(home_env(), 5s), std::vector<pid_t>{}); }
  std::string home_env() const { return "HOME=" + home_.path().string(); }
  fs::path data() const { return home_.path() / "Library" / "Application Support" / "ZELM"; }

  TempDir home_;
};

TEST_P(WorkerLifetime, KillingTheAppEndsItsWorkerAndARestartRunsOne) {
  const fs::path report = home_.path() / "env.jsonl";
  {
    AppInMode app(GetParam(), home_env());
    const pid_t worker =
        app.run_worker({{"DEVWORKER_IGNORE_SHUTDOWN", "1"}, {"DEVWORKER_ENV_REPORT", report.string()}});
    EXPECT_EQ(env_report(report)["parentDeathSignal"], SIGKILL);
    EXPECT_EQ(processes_with(home_env()), (std::vector<pid_t>{app.pid(), worker}));
    EXPECT_EQ(app.kill9(), 128 + SIGKILL);
  }
  EXPECT_EQ(wait_no_process_with(home_env(), 10s), std::vector<pid_t>{});

  AppInMode again(GetParam(), home_env());
  const pid_t worker = again.run_worker(json::object());
  EXPECT_EQ(processes_with(home_env()), (std::vector<pid_t>{again.pid(), worker}));
  // Nothing was left for this start to end.
  const auto [status, err] = again.stop();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err.find("earlier start"), std::string::npos) << err;
}

TEST_P(WorkerLifetime, AWorkerThatEscapedItsTieIsEndedByTheNextStart) {
  const fs::path report = home_.path() / "env.jsonl";
  pid_t leftover = 0;
  {
    AppInMode app(GetParam(), home_env());
    leftover = app.run_worker({{"DEVWORKER_IGNORE_SHUTDOWN", "1"},
                               {"DEVWORKER_OUTLIVE_APP", "1"},
                               {"DEVWORKER_ENV_REPORT", report.string()}});
    EXPECT_EQ(env_report(report)["parentDeathSignal"], 0);
    EXPECT_EQ(app.kill9(), 128 + SIGKILL);
  }
  // Nothing ended it: it runs on without its app.
  EXPECT_EQ(processes_with(home_env()), std::vector<pid_t>{leftover});
  EXPECT_TRUE(fs::exists(data() / "worker.json"));

  AppInMode again(GetParam(), home_env());
  // Once the app answers, its start-up is over.
  EXPECT_TRUE(again.call("dataDir").contains("ok"));
  EXPECT_FALSE(running(leftover));
  EXPECT_EQ(processes_with(home_env()), std::vector<pid_t>{again.pid()});
  const pid_t worker = again.run_worker(json::object());
  EXPECT_EQ(processes_with(home_env()), (std::vector<pid_t>{again.pid(), worker}));
  const auto [status, err] = again.stop();
  EXPECT_EQ(status, 0);
  EXPECT_NE(err.find("[zelm] ended the worker that an earlier start left running (pid " +
                     std::to_string(leftover) + ")\n"),
            std::string::npos)
      << err;
}

TEST_P(WorkerLifetime, ARecordNamingAnIdThatAnotherProcessTookOverLeavesThatProcessAlone) {
  // An unrelated process (not carrying the test's HOME), and a record that names its id with the start
  // of an earlier process.
  Child unrelated({"/bin/sleep", "1000"}, {});
  const std::string stat = read_file("/proc/" + std::to_string(unrelated.pid()) + "/stat");
  ASSERT_FALSE(stat.empty());
  fs::create_directories(data());
  std::ofstream(data() / "worker.json")
      << json{{"pid", unrelated.pid()}, {"start", "earlier:1"}, {"executable", "/usr/bin/sleep"}}.dump();

  AppInMode app(GetParam(), home_env());
  EXPECT_TRUE(app.call("dataDir").contains("ok"));
  const pid_t worker = app.run_worker(json::object());
  EXPECT_TRUE(running(unrelated.pid()));
  // The record is about our worker now.
  const json record = json::parse(read_file(data() / "worker.json"));
  EXPECT_EQ(record["pid"], worker);
  const auto [status, err] = app.stop();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err.find("earlier start"), std::string::npos) << err;
  EXPECT_TRUE(running(unrelated.pid()));
}

INSTANTIATE_TEST_SUITE_P(Modes, WorkerLifetime, ::testing::Values(AppMode::stdio, AppMode::headless),
                         [](const ::testing::TestParamInfo<AppMode>& info) {
                           return info.param == AppMode::stdio ? std::string("Stdio")
                                                               : std::string("Headless");
                         });

}  // namespace
}  // namespace zelm::testing
