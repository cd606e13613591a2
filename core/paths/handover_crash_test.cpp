// Kills a start-up at random moments of a large legacy hand-over and checks that no credential is ever
// half there: right after the kill every file at its final name is whole, and the next start leaves the
// new folder with every file of the legacy one, byte for byte.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "paths/paths.hpp"
#include "zelm/testing/files.hpp"
#include "zelm/testing/helper_process.hpp"
#include "zelm/testing/temp_dir.hpp"

namespace zelm::paths {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* const names[] = {"device-key.json", "refresh-token", "policy.json"};

std::string random_bytes(std::mt19937_64& random, std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = random();
    for (std::size_t j = 0; j < 8 && i + j < size; ++j) out[i + j] = static_cast<char>(word >> (8 * j));
  }
  return out;
}

TEST(CrashDuringHandOver, NoCredentialIsEverHalfThere) {
  const zelm::testing::TempDir temp("zelm-handover-crash");
  const fs::path legacy = temp.path() / "Ravilo";
  const fs::path primary = temp.path() / "ZELM";

  const auto seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);

  // A large device key makes the copy long enough for kills to land inside it.
  fs::create_directories(legacy);
  const std::vector<std::string> legacy_files = {
      random_bytes(random, 16 << 20), "refresh-" + random_bytes(random, 48), R"({"enabled":true})"};
  for (std::size_t i = 0; i < legacy_files.size(); ++i)
    zelm::testing::write_file(legacy / names[i], legacy_files[i]);

  // How long one whole hand-over takes in the helper, to spread the kills over it.
  std::chrono::microseconds whole{};
  {
    const auto runner =
        zelm::testing::start_helper({ZELM_HANDOVER_RUNNER, primary.string(), legacy.string()});
    ASSERT_GT(runner.pid, 0);
    ASSERT_EQ(zelm::testing::read_output(runner.out, 1, Clock::now() + std::chrono::seconds(30)), "s");
    const auto t0 = Clock::now();
    ASSERT_EQ(zelm::testing::read_output(runner.out, 1, Clock::now() + std::chrono::seconds(60)), "d");
    whole = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0);
    ::waitpid(runner.pid, nullptr, 0);
    ::close(runner.out);
  }
  RecordProperty("handover_us", static_cast<int>(whole.count()));

  constexpr int kills = 120;
  const auto give_up = Clock::now() + std::chrono::minutes(4);
  int none_in_place = 0, some_in_place = 0, all_in_place = 0;
  for (int round = 0; round < kills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_LT(Clock::now(), give_up) << "the crash test ran out of time";
    fs::remove_all(primary);

    const auto runner =
        zelm::testing::start_helper({ZELM_HANDOVER_RUNNER, primary.string(), legacy.string()});
    ASSERT_GT(runner.pid, 0);
    ASSERT_EQ(zelm::testing::read_output(runner.out, 1, Clock::now() + std::chrono::seconds(30)), "s");
    // A random moment of the hand-over (or shortly after it).
    std::this_thread::sleep_for(std::chrono::microseconds(random() % (whole.count() * 5 / 4 + 1)));
    ::kill(runner.pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(runner.pid, &status, 0), runner.pid);
    ::close(runner.out);

    // Whatever is at a final name is whole.
    int in_place = 0;
    for (std::size_t i = 0; i < legacy_files.size(); ++i) {
      if (!fs::exists(fs::symlink_status(primary / names[i]))) continue;
      ++in_place;
      ASSERT_EQ(zelm::testing::read_file(primary / names[i]), legacy_files[i]) << names[i] << " is torn";
    }
    (in_place == 0 ? none_in_place : in_place == 3 ? all_in_place : some_in_place)++;

    // The next start ends with every file, byte for byte, and nothing else.
    const auto next = resolve_data_dir_from(primary, legacy);
    ASSERT_FALSE(next.legacy_fallback) << next.warning.value_or("");
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(primary)) entries.push_back(e.path().filename().string());
    std::sort(entries.begin(), entries.end());
    ASSERT_EQ(entries, (std::vector<std::string>{"device-key.json", "policy.json", "refresh-token"}));
    for (std::size_t i = 0; i < legacy_files.size(); ++i) {
      ASSERT_EQ(zelm::testing::read_file(primary / names[i]), legacy_files[i]) << names[i] << " differs";
    }
  }
  RecordProperty("kills", kills);
  RecordProperty("killed_with_none_in_place", none_in_place);
  RecordProperty("killed_with_some_in_place", some_in_place);
  RecordProperty("killed_with_all_in_place", all_in_place);
  // The kills must have hit the copy, or this test proved nothing.
  EXPECT_GT(none_in_place, 0);
}

}  // namespace
}  // namespace zelm::paths
