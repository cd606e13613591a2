// Kills a writer of the history file at random moments, over and over on the
// same file, and checks that the file always reads: every write the writer
// finished is there, the one it was in the middle of is there whole or not at
// all, and nothing is ever set aside.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "history/journal.hpp"
#include "zelm/testing/helper_process.hpp"
#include "zelm/testing/temp_dir.hpp"

namespace zelm::history {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t per_frame = 4000;  // the units each of the writer's writes adds

std::uint64_t units_in(const std::filesystem::path& file, bool& torn) {
  auto opened = Journal::open(file);
  EXPECT_TRUE(opened.has_value()) << opened.error();
  if (!opened) return 0;
  EXPECT_EQ(opened->note, std::nullopt);
  torn = opened->contents.torn;
  std::uint64_t units = 0;
  for (const Entry& e : opened->contents.entries) units += e.totals.earned_units;
  return units;
}

TEST(CrashWhileWriting, TheHistoryAlwaysReadsAndKeepsEveryFinishedWrite) {
  const zelm::testing::TempDir temp("zelm-history-crash");
  const auto file = temp.path() / file_name;
  const auto seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);

  constexpr int kills = 40;
  int torn_reads = 0;
  std::uint64_t kept = 0;  // units the file holds after the last kill
  for (int round = 0; round < kills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto writer = zelm::testing::start_helper({ZELM_HISTORY_WRITER, file.string()});
    ASSERT_GT(writer.pid, 0);
    ASSERT_EQ(zelm::testing::read_output(writer.out, 1, Clock::now() + std::chrono::seconds(30)), "s");
    // A random moment of the writing, after a random number of writes (the first is a rewrite, the
    // next ones are mostly appends): the kill is the point, not a synchronisation.
    const std::size_t writes = 1 + random() % 12;
    std::string acks =
        zelm::testing::read_output(writer.out, writes, Clock::now() + std::chrono::seconds(30));
    ASSERT_EQ(acks.size(), writes);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
    ::kill(writer.pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(writer.pid, &status, 0), writer.pid);
    acks += zelm::testing::read_output(writer.out, 1 << 20, Clock::now() + std::chrono::seconds(5));
    ::close(writer.out);

    bool torn = false;
    const std::uint64_t units = units_in(file, torn);
    torn_reads += torn ? 1 : 0;
    const std::uint64_t finished = kept + acks.size() * per_frame;
    ASSERT_GE(units, finished) << "a finished write was lost";
    ASSERT_LE(units, finished + per_frame) << "more than the write in flight appeared";
    kept = units;
  }
  RecordProperty("kills", kills);
  RecordProperty("torn_reads", torn_reads);
  RecordProperty("units", static_cast<int>(kept));
}

}  // namespace
}  // namespace zelm::history
