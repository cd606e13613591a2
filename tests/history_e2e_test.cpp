// The work history and the resource readings end to end: the real app in
// stdio mode (and once headless, through ctl) with the stand-in worker, whose
// job cycle earns 25 units a job on top of an enrollment bonus of 500. The
// worker is read once a minute, on each change and before each history
// request: the tests see the latest counters through the history command.

#include <signal.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "app_fixture.hpp"
#include "process_tools.hpp"
#include "zelm/testing/processes.hpp"

namespace zelm::testing {
namespace {

using nlohmann::json;
constexpr std::int64_t bonus = 500;

struct Sums {
  std::int64_t earned = 0, jobs = 0, tokens = 0, restarts = 0;
};

Sums sums_of(const json& reply) {
  Sums s;
  for (const json& b : reply.at("ok").at("buckets")) {
    EXPECT_GE(b.at("earnedUnits").get<std::int64_t>(), 0);
    s.earned += b.at("earnedUnits").get<std::int64_t>();
    s.jobs += b.at("jobs").get<std::int64_t>();
    s.tokens += b.at("tokens").get<std::int64_t>();
    s.restarts += b.at("restarts").get<std::int64_t>();
  }
  return s;
}

class HistoryE2e : public AppTest {
 protected:
  Sums history() { return sums_of(app_->request("history", {{"range", "day"}})); }

  // The worker's own counters, once it answers with a wallet.
  std::optional<json> worker_status() {
    const json view = app_->request("sidecarStatus").at("ok");
    if (!view.contains("wallet")) return std::nullopt;
    return view;
  }

  // Until the history's sums, read right after the worker's own counters,
  // equal what `expected` makes of them and at least `jobs` jobs were done.
  // The worker keeps working meanwhile, so a read may fall between a job and
  // the look that records it: the two are read again until they agree.
  json wait_for_agreement(std::int64_t jobs, const std::function<Sums(const json&)>& expected) {
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    json last;
    for (;;) {
      if (auto status = worker_status()) {
        last = *status;
        const Sums want = expected(*status);
        const Sums got = history();
        if (status->at("jobsCompleted").get<std::int64_t>() >= jobs && got.earned == want.earned &&
            got.jobs == want.jobs && got.tokens == want.tokens) {
          return *status;
        }
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the history never matched the worker; last status " << last.dump() << ", history "
                      << app_->request("history", {{"range", "day"}}).dump();
        return last;
      }
      // The worker's progress has no event we could wait on from here.
      std::this_thread::sleep_for(20ms);
    }
  }

  static Sums from_worker(const json& status) {
    return {status.at("wallet").at("lifetimeEarnedUnits").get<std::int64_t>() - bonus,
            status.at("jobsCompleted").get<std::int64_t>(), status.at("tokensProduced").get<std::int64_t>(),
            0};
  }
};

TEST_F(HistoryE2e, SumsMatchTheWorkersLifetimeCounters) {
  start();
  spawn();
  const json status = wait_for_agreement(2, from_worker);
  EXPECT_GE(status.at("wallet").at("lifetimeEarnedUnits").get<std::int64_t>(), bonus + 50);
  // Every range holds the same sums, and the week has seven days.
  for (const char* range : {"48h", "week", "month", "year"}) {
    SCOPED_TRACE(range);
    const json reply = app_->request("history", {{"range", range}});
    EXPECT_EQ(reply.at("ok").at("range"), range);
    EXPECT_GE(sums_of(reply).earned, from_worker(status).earned);
  }
  EXPECT_EQ(app_->request("history", {{"range", "week"}}).at("ok").at("buckets").size(), 7u);
  const json day = app_->request("history", {{"range", "day"}}).at("ok").at("buckets");
  ASSERT_EQ(day.size(), 24u);
  std::int64_t working = 0, ready = 0;
  for (const json& b : day) {
    working += b.at("workingMs").get<std::int64_t>();
    ready += b.at("readyMs").get<std::int64_t>();
  }
  EXPECT_GT(working, 0);
  EXPECT_GT(ready, 0);
}

TEST_F(HistoryE2e, ARestartOfTheAppLosesNothingAndTheNextWorkerStartsANewSeries) {
  start();
  spawn();
  const Sums seen = from_worker(wait_for_agreement(1, from_worker));
  // A clean quit: the last look reads the worker before it is stopped.
  finish_app();

  start();
  const Sums kept = history();
  EXPECT_GE(kept.earned, seen.earned);
  EXPECT_EQ(kept.earned % 25, 0);
  EXPECT_GE(kept.jobs, seen.jobs);
  // A new stand-in starts from its bonus again: a new series, added to what was kept.
  spawn();
  wait_for_agreement(1, [&](const json& status) {
    const Sums now = from_worker(status);
    return Sums{kept.earned + now.earned, kept.jobs + now.jobs, kept.tokens + now.tokens, 0};
  });
}

TEST_F(HistoryE2e, AKilledAppLeavesAReadableHistory) {
  StdioApp& app = start();
  spawn();
  const Sums seen = from_worker(wait_for_agreement(1, from_worker));
  // Each history request reads the worker and appends to the file: with a
  // stream of them still coming, the kill very likely finds an append under way.
  long last = 0;
  for (int i = 0; i < 200; ++i) last = app.send("history", {{"range", "day"}});
  ASSERT_TRUE(app.reply_for(last - 150).has_value());
  ::kill(app.pid(), SIGKILL);
  ASSERT_TRUE(app.wait_for_exit(30s).has_value());
  app_.reset();

  start();
  const Sums kept = history();
  // Only the look under way may be missing, and it added one job at most.
  EXPECT_GE(kept.earned + 25, seen.earned);
  EXPECT_EQ(app_->stderr_text().find("unreadable"), std::string::npos) << app_->stderr_text();
  EXPECT_FALSE(std::filesystem::exists(data() / "work-history.unreadable"));
}

TEST_F(HistoryE2e, AWorkerResetStartsANewSeriesNeverANegativeOne) {
  start();
  // The first process ends 15 s after its start; the next one starts from its bonus again.
  spawn({{"DEVWORKER_EXIT_AFTER_MS", "15000,-"},
         {"DEVWORKER_COUNTER_FILE", (home_.path() / "launches").string()}});
  // What the history holds of the first process once it has done a job; nothing reads the worker again
  // before it ends (a job it does after this and before its end is not seen).
  const Sums first = from_worker(wait_for_agreement(1, from_worker));
  // Only the second process's counters are reported now: the first one's come on top.
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  for (;;) {
    const json control = app_->request("coreStatus").at("ok");
    if (control.at("attempts") == 2 && control.at("state") == "RUNNING") break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << control.dump();
    std::this_thread::sleep_for(20ms);
  }
  wait_for_agreement(1, [&](const json& status) {
    const Sums second = from_worker(status);
    return Sums{first.earned + second.earned, first.jobs + second.jobs, first.tokens + second.tokens, 0};
  });
  EXPECT_EQ(history().restarts, 1);
}

TEST_F(HistoryE2e, BadRangesAreRefusedBeforeTheCommandRuns) {
  start();
  struct Row {
    json args;
    std::string rejection;
  };
  const std::string prefix = "invalid args `range` for command `history`: ";
  const Row rows[] = {
      {json::object(), prefix + "missing required key"},
      {{{"range", nullptr}}, prefix + "missing required key"},
      {{{"range", 7}}, prefix + "expected a string, got a number"},
      {{{"range", "decade"}}, prefix + R"(expected "day", "48h", "week", "month" or "year")"},
      {{{"range", "Day"}}, prefix + R"(expected "day", "48h", "week", "month" or "year")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.dump());
    const json reply = app_->request("history", row.args);
    EXPECT_EQ(reply.value("error", json()), row.rejection) << reply.dump();
    EXPECT_FALSE(reply.contains("ok"));
  }
  // Before any worker ran, every bucket is there and empty.
  const json day = app_->request("history", {{"range", "day"}}).at("ok");
  ASSERT_EQ(day.at("buckets").size(), 24u);
  EXPECT_EQ(day.at("buckets")[0].size(), 11u);
  EXPECT_EQ(sums_of(app_->request("history", {{"range", "year"}})).earned, 0);
}

// What /proc says of the worker's tree: clock ticks and resident bytes.
std::pair<std::uint64_t, std::uint64_t> proc_reading(pid_t root) {
  std::uint64_t ticks = 0, rss = 0;
  for (const pid_t pid : process_tree(root)) {
    const std::string folder = "/proc/" + std::to_string(pid);
    const std::string stat = read_file(folder + "/stat");
    const auto close = stat.rfind(')');
    unsigned long long user = 0, system = 0;
    if (close != std::string::npos &&
        std::sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user,
                    &system) == 2) {
      ticks += user + system;
    }
    const std::string status = read_file(folder + "/status");
    const auto at = status.find("\nVmRSS:");
    if (at != std::string::npos) rss += std::stoull(status.substr(at + 7)) * 1024;
  }
  return {ticks, rss};
}

std::uint64_t du_bytes(const std::filesystem::path& folder) {
  FILE* out = ::popen(("du -sb '" + folder.string() + "'").c_str(), "r");
  unsigned long long bytes = 0;
  EXPECT_EQ(std::fscanf(out, "%llu", &bytes), 1);
  ::pclose(out);
  return bytes;
}

TEST_F(HistoryE2e, ResourceUsageOfTheStandInAgreesWithProcAndDu) {
  start();
  ASSERT_TRUE(
      app_->request("savePolicy",
                    {{"policy",
                      {{"enabled", true}, {"vramBudgetMiB", 4096}, {"modelStorageQuotaBytes", 10000000000}}}})
          .contains("ok"));
  const auto cache = data() / "model-cache";
  std::filesystem::create_directories(cache / "blobs");
  write_file(cache / "blobs" / "sha256-abc", std::string(300000, 'w'));
  write_file(cache / "manifest", "{}");

  const json idle = app_->request("resourceUsage").at("ok");
  EXPECT_EQ(idle.at("worker"), nullptr);
  EXPECT_EQ(idle.at("gpuMemory"), nullptr);
  EXPECT_EQ(idle.at("modelStorage"), json({{"usedBytes", du_bytes(cache)}, {"quotaBytes", 10000000000}}));

  spawn({{"DEVWORKER_BUSY_THREADS", "1"}});
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  json control;
  do {
    control = app_->request("coreStatus").at("ok");
    std::this_thread::sleep_for(20ms);
  } while (control.at("state") != "RUNNING" && std::chrono::steady_clock::now() < deadline);
  const pid_t pid = control.at("pid").get<pid_t>();

  (void)app_->request("resourceUsage");
  const std::uint64_t ticks0 = proc_reading(pid).first;
  const auto t0 = std::chrono::steady_clock::now();
  // Half a second of CPU at least, so one clock tick is a small part of it.
  const std::uint64_t tps = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  while (proc_reading(pid).first < ticks0 + tps / 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  const json usage = app_->request("resourceUsage").at("ok");
  const auto [ticks1, rss1] = proc_reading(pid);
  const auto t1 = std::chrono::steady_clock::now();

  const double own = static_cast<double>(ticks1 - ticks0) / static_cast<double>(tps) /
                     std::chrono::duration<double>(t1 - t0).count() * 100;
  SCOPED_TRACE(usage.dump() + "; /proc: " + std::to_string(own) + "%, " + std::to_string(rss1) + " bytes");
  EXPECT_EQ(usage.at("worker").at("pid"), pid);
  ASSERT_GE(ticks1 - ticks0, tps / 2) << "the busy worker got too little CPU in a minute";
  EXPECT_NEAR(usage.at("worker").at("cpuPercent").get<double>(), own, own * 0.10);
  EXPECT_NEAR(usage.at("worker").at("rssBytes").get<double>(), static_cast<double>(rss1), rss1 * 0.10);
  EXPECT_EQ(usage.at("modelStorage"), json({{"usedBytes", du_bytes(cache)}, {"quotaBytes", 10000000000}}));
  // No GPU here: the stand-in holds none, and nothing is guessed.
  if (!usage.at("gpuMemory").is_null()) {
    EXPECT_EQ(usage.at("gpuMemory").at("usedBytes"), 0);
    EXPECT_EQ(usage.at("gpuMemory").at("budgetBytes"), 4096ull << 20);
  }
}

TEST(HistoryCtl, CtlAsksTheRunningInstance) {
  TempDir home;
  Child app({bin_path("ravilo-worker-ui").string(), "--headless", "--port", "0"},
            {"HOME=" + home.path().string()});
  ASSERT_TRUE(app.first_line().has_value()) << app.err_so_far();
  for (const char* command : {"history", "resourceUsage"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> argv = {bin_path("ravilo-worker-ui").string(), "ctl", command};
    if (std::string(command) == "history") argv.push_back(R"({"range":"week"})");
    Child ctl(argv, {"HOME=" + home.path().string()});
    EXPECT_EQ(ctl.wait_exit(60s), 0) << ctl.err();
    const json reply = json::parse(ctl.out());
    EXPECT_TRUE(command == std::string("history") ? reply.at("buckets").size() == 7u
                                                  : reply.at("worker").is_null())
        << reply.dump();
  }
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(60s), 0);
}

}  // namespace
}  // namespace zelm::testing
