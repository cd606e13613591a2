/*
 * Tests the tree, memory, uptime and VRAM readers against a FakeProc tree written under a fresh
 * temporary directory, plus one test against the real /proc. The fixture builds its FakeProc under
 * the TempDir, so every test starts with an empty tree. The tree test checks that only descendants
 * are kept and that loops, garbage and mismatched stat files are left out. The VRAM tests check
 * that a client counts once and that any unreadable or overflowing source gives no reading.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "resources/readings.hpp"
#include "zelm/testing/fake_proc.hpp"
#include "zelm/testing/temp_dir.hpp"

namespace zelm::resources {
namespace {

using zelm::testing::FakeProc;
using zelm::testing::TempDir;

class FakeProcTest : public ::testing::Test {
 protected:
  TempDir dir_;
  FakeProc proc_{dir_.path() / "proc"};
};

std::vector<std::uint32_t> pids_of(const std::vector<ProcessStat>& tree) {
  std::vector<std::uint32_t> out;
  for (const auto& p : tree) out.push_back(p.pid);
  return out;
}

TEST_F(FakeProcTest, TheTreeIsTheProcessAndItsDescendants) {
  proc_.process({.pid = 100, .parent = 1, .user_ticks = 10});
  proc_.process({.pid = 101, .parent = 100, .user_ticks = 20});
  proc_.process({.pid = 102, .parent = 101, .user_ticks = 30});
  proc_.process({.pid = 103, .parent = 100, .user_ticks = 40});
  proc_.process({.pid = 200, .parent = 1, .user_ticks = 1000});  // someone else's
  // Pid 104's stat does not parse, so the scan skips it, and asking for its own tree gives
  // nothing.
  proc_.stat(104, "garbage");                                    // unreadable: left out
  // A parent loop below the worker does not make the walk go round.
  proc_.process({.pid = 105, .parent = 106});
  proc_.process({.pid = 106, .parent = 105});
  // A non-numeric entry must be skipped by the scan.
  std::filesystem::create_directories(proc_.root() / "self");
  const auto tree = read_tree(proc_.root(), 100);
  ASSERT_TRUE(tree.has_value());
  auto pids = pids_of(*tree);
  EXPECT_EQ(pids.front(), 100u);
  // Only the root's place is fixed; the order among children follows the directory scan, hence the
  // sort.
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<std::uint32_t>{100, 101, 102, 103}));

  EXPECT_EQ(read_tree(proc_.root(), 999), std::nullopt);  // no such process
  EXPECT_EQ(read_tree(proc_.root(), 104), std::nullopt);  // its stat does not read
  // A stat file that names another process is not this one's.
  proc_.stat(107, FakeProc::stat_line({.pid = 7}));
  EXPECT_EQ(read_tree(proc_.root(), 107), std::nullopt);
}

TEST(RealProc, OurOwnTreeStartsWithUs) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto tree = read_tree("/proc", self);
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(tree->front().pid, self);
  EXPECT_EQ(tree->front().parent, static_cast<std::uint32_t>(::getppid()));
  // value_or(0) turns a failed read into a failed comparison rather than an exception.
  EXPECT_GT(read_rss("/proc", self).value_or(0), 0u);
  EXPECT_TRUE(read_uptime("/proc", 100).has_value());
}

TEST_F(FakeProcTest, VramIsSummedOverClientsEachCountedOnce) {
  proc_.process({.pid = 100});
  proc_.process({.pid = 101, .parent = 100});
  proc_.fdinfo(100, 0, "pos:\t0\nflags:\t02\n");
  proc_.fdinfo(100, 5, FakeProc::amdgpu_fdinfo(7, 1000));
  proc_.fdinfo(100, 6, FakeProc::amdgpu_fdinfo(7, 1000));  // the same client through another descriptor
  proc_.fdinfo(101, 3, FakeProc::amdgpu_fdinfo(8, 24));    // the child's own client
  // Descriptors 5 and 6 are one client, 7, counted once: 1000 + 24 = 1024 KiB, which is 1048576
  // bytes. Descriptor 0 is no DRM client and adds nothing.
  EXPECT_EQ(read_drm_vram(proc_.root(), {100, 101}), 1024u * 1024u);
  // A process that is gone has nothing to add.
  EXPECT_EQ(read_drm_vram(proc_.root(), {100, 101, 555}), 1024u * 1024u);
}

// Every row must give nothing: some have no VRAM figure at all, others have one bad source that
// spoils the figures beside it.
TEST_F(FakeProcTest, NoVramFigureOrAHostileSourceIsNoReading) {
  struct Row {
    const char* name;
    std::function<void(FakeProc&)> build;
  };
  const Row rows[] = {
      {"no DRM client at all", [](FakeProc& p) { p.fdinfo(100, 0, "pos:\t0\n"); }},
      {"no fdinfo files", [](FakeProc&) {}},
      {"a DRM client without VRAM",
       [](FakeProc& p) {
         p.fdinfo(100, 4, "drm-driver:\ti915\ndrm-client-id:\t1\ndrm-memory-system:\t5 KiB\n");
       }},
      {"garbage as the figure",
       [](FakeProc& p) {
         p.fdinfo(100, 4, FakeProc::amdgpu_fdinfo(1, 10));
         // Descriptor 4 is valid, yet the garbage in descriptor 5 must still void the whole
         // reading.
         p.fdinfo(100, 5, "drm-driver:\tamdgpu\ndrm-client-id:\t2\ndrm-memory-vram:\t\x01\x02 KiB\n");
       }},
      {"a huge figure",
       [](FakeProc& p) {
         p.fdinfo(100, 4,
                  "drm-driver:\tamdgpu\ndrm-client-id:\t2\ndrm-memory-vram:\t99999999999999999999 KiB\n");
       }},
      {"figures whose sum is too large",
       [](FakeProc& p) {
         // The first figure is the 64-bit maximum, so adding 1 overflows at the sum.
         p.fdinfo(100, 4, "drm-driver:\tamdgpu\ndrm-client-id:\t1\ndrm-memory-vram:\t18446744073709551615\n");
         p.fdinfo(100, 5, "drm-driver:\tamdgpu\ndrm-client-id:\t2\ndrm-memory-vram:\t1\n");
       }},
      {"a FIFO among the files",
       [](FakeProc& p) {
         p.fdinfo(100, 4, FakeProc::amdgpu_fdinfo(1, 10));
         p.fdinfo_fifo(100, 5);
       }},
      {"a file larger than the kernel writes",
       [](FakeProc& p) { p.fdinfo(100, 4, FakeProc::amdgpu_fdinfo(1, 10) + std::string(1 << 20, ' ')); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own directory, so no row's files leak into the next.
    TempDir dir;
    FakeProc proc(dir.path() / "proc");
    proc.process({.pid = 100});
    row.build(proc);
    EXPECT_EQ(read_drm_vram(proc.root(), {100}), std::nullopt);
  }
}

}  // namespace
}  // namespace zelm::resources
