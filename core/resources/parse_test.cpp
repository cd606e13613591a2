/*
 * Table-driven tests of the pure parsers: each row pairs an input with its expected result and is
 * checked under SCOPED_TRACE, so a failure names its row. Well-formed rows come first, then rows
 * that are cut short, have the wrong sign, hold garbage or overflow, each of which must give
 * nothing or the named error.
 */
#include <gtest/gtest.h>

#include <string>

#include "resources/readings.hpp"
#include "zelm/testing/fake_proc.hpp"

namespace zelm::resources {
namespace {

using zelm::testing::FakeProc;

TEST(ParseStat, ReadsTheFieldsAfterTheCommandName) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<ProcessStat> expected;
  };
  // Expected cpu_ticks are user plus system, 300 + 45 = 345.
  const FakeProc::Process p{.pid = 4242,
                            .parent = 17,
                            .user_ticks = 300,
                            .system_ticks = 45,
                            .start_ticks = 99000,
                            .rss_kib = 10240};
  FakeProc::Process odd = p;
  // A command name holding both ')' and " (" tests that the pid is read before the first " (" and
  // the fields after the last ')'.
  odd.command = "a) (b ) c";
  // In the rows written out, field 22 is 5 and fields 14 and 15 are 7 and 8, so cpu_ticks is 15.
  // Cutting the line before field 22 leaves too few fields.
  const Row rows[] = {
      {"a stat line", FakeProc::stat_line(p), ProcessStat{4242, 17, 345, 99000}},
      {"a command name with spaces and parentheses", FakeProc::stat_line(odd),
       ProcessStat{4242, 17, 345, 99000}},
      {"no line feed", "1 (x) S 0 1 1 0 -1 0 0 0 0 0 7 8 0 0 20 0 1 0 5 100 9", ProcessStat{1, 0, 15, 5}},
      {"cut before the start time", "1 (x) S 0 1 1 0 -1 0 0 0 0 0 7 8 0 0 20 0 1 0", std::nullopt},
      {"no parentheses", "1 x S 0 1 1 0 -1 0 0 0 0 0 7 8 0 0 20 0 1 0 5 100 9", std::nullopt},
      {"a negative start time", "1 (x) S 0 1 1 0 -1 0 0 0 0 0 7 8 0 0 20 0 1 0 -5 100 9", std::nullopt},
      {"garbage in utime", "1 (x) S 0 1 1 0 -1 0 0 0 0 0 7x 8 0 0 20 0 1 0 5 100 9", std::nullopt},
      {"a pid too large", "4294967296 (x) S 0 1 1 0 -1 0 0 0 0 0 7 8 0 0 20 0 1 0 5 100 9", std::nullopt},
      {"a parent too large", "1 (x) S 4294967296 1 1 0 -1 0 0 0 0 0 7 8 0 0 20 0 1 0 5 100 9", std::nullopt},
      {"times that do not add up in 64 bits",
       "1 (x) S 0 1 1 0 -1 0 0 0 0 0 18446744073709551615 1 0 0 20 0 1 0 5 100 9", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_stat(row.text), row.expected);
  }
}

TEST(ParseVmrss, IsTheResidentMemoryInBytes) {
  struct Row {
    const char* text;
    std::optional<std::uint64_t> bytes;
  };
  // The row with a count that overflows fails because that count times 1024 passes 64 bits, not
  // because the digits fail to read.
  const Row rows[] = {
      {"Name:\tw\nVmHWM:\t 9999 kB\nVmRSS:\t    1720 kB\nRssAnon:\t 100 kB\n", 1720 * 1024},
      {"VmRSS:\t0 kB", 0},
      {"Name:\tzombie\nState:\tZ (zombie)\n", std::nullopt},
      {"Name:\tw\nVmRSS:\t1720 MB\n", std::nullopt},
      {"Name:\tw\nVmRSS:\tlots kB\n", std::nullopt},
      {"Name:\tw\nVmRSS:\t18014398509481984 kB\n", std::nullopt},
      {"Name:\tw\nXVmRSS:\t5 kB\n", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_vmrss(row.text), row.bytes);
  }
}

TEST(ParseUptime, IsTheFirstFigureInTicks) {
  struct Row {
    const char* text;
    std::optional<std::uint64_t> ticks;
  };
  const Row rows[] = {
      {"12345.67 23456.78\n", 1234567},
      {"0.05 0.00\n", 5},
      {"7 1", 700},
      {"12345.6 1\n", std::nullopt},
      {"-1.00 1\n", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"184467440737095517.00 1\n", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // At 100 ticks a second, hundredths of a second equal ticks, so "0.05" is 5.
    EXPECT_EQ(parse_uptime(row.text, 100), row.ticks);
  }
}

TEST(ParseFdinfo, DrmClientsAndTheirVram) {
  // Every row built on head expects the identity "i915 0000:00:02.0 9": driver, device and client
  // id joined by spaces.
  const std::string head =
      "pos:\t0\nflags:\t02100002\ndrm-driver:\ti915\ndrm-pdev:\t0000:00:02.0\ndrm-client-id:\t9\n";
  struct Row {
    const char* name;
    std::string text;
    std::expected<std::optional<DrmClient>, std::string> expected;
  };
  const auto client = [](std::string identity, std::optional<std::uint64_t> vram) {
    return std::expected<std::optional<DrmClient>, std::string>(DrmClient{std::move(identity), vram});
  };
  const auto refused = [](std::string why) {
    return std::expected<std::optional<DrmClient>, std::string>(std::unexpected(why));
  };
  // The row for the amdgpu helper expects 1024 × 1024 bytes for 1024, so the helper writes its
  // figure in KiB.
  const Row rows[] = {
      {"amdgpu in KiB", FakeProc::amdgpu_fdinfo(42, 1024), client("amdgpu 0000:03:00.0 42", 1024 * 1024)},
      {"bytes without a unit", head + "drm-memory-vram:\t4096\n", client("i915 0000:00:02.0 9", 4096)},
      {"MiB", head + "drm-memory-vram:\t3 MiB\n", client("i915 0000:00:02.0 9", 3 * 1024 * 1024)},
      {"a client without VRAM", head + "drm-memory-system:\t100 KiB\n",
       client("i915 0000:00:02.0 9", std::nullopt)},
      {"not a DRM file", "pos:\t0\nflags:\t0100000\nmnt_id:\t25\nino:\t77\n", std::optional<DrmClient>()},
      {"binary garbage is no DRM client", std::string("\x01\xff\x00garbage:\n\n::", 16),
       std::optional<DrmClient>()},
      {"a unit we do not know", head + "drm-memory-vram:\t3 GiB\n",
       refused("drm-memory-vram \"3 GiB\" does not read")},
      {"garbage as the figure", head + "drm-memory-vram:\tlots KiB\n",
       refused("drm-memory-vram \"lots KiB\" does not read")},
      {"a negative figure", head + "drm-memory-vram:\t-5 KiB\n",
       refused("drm-memory-vram \"-5 KiB\" does not read")},
      {"more digits than 64 bits hold", head + "drm-memory-vram:\t99999999999999999999\n",
       refused("drm-memory-vram \"99999999999999999999\" does not read")},
      {"a count that overflows in bytes", head + "drm-memory-vram:\t18014398509481984 KiB\n",
       refused("drm-memory-vram \"18014398509481984 KiB\" is too large")},
      {"a key given twice", head + "drm-memory-vram:\t1 KiB\ndrm-memory-vram:\t2 KiB\n",
       refused("\"drm-memory-vram\" twice")},
      {"no client id", "drm-driver:\tamdgpu\ndrm-memory-vram:\t1 KiB\n", refused("no numeric drm-client-id")},
      {"an empty driver", "drm-driver:\t\ndrm-client-id:\t1\n", refused("an empty drm-driver")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_fdinfo(row.text), row.expected);
  }
}

}  // namespace
}  // namespace zelm::resources
