// Reading the tail of a launch log must cost the same whatever the log's
// size. Reads the 64 KiB tail of a 1 GiB and of a 1 MiB log, prints the ratio
// of the median times (goal: under 1.5) and the peak memory the reads added
// to the process (goal: under 8 MiB).

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "paths/paths.hpp"
#include "zelm/testing/bench.hpp"
#include "zelm/testing/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

long peak_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Writes `size` bytes of log lines through a small buffer.
void write_log(const fs::path& file, std::uint64_t size) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::string line = "2026-12-12T10:00:00Z worker: job 42 executing step 7 of 9, 1234 tokens\n";
  std::string chunk;
  while (chunk.size() < 65536) chunk += line;
  chunk.resize(65536);
  for (std::uint64_t done = 0; done < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - done));
    if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) break;
    done += n;
  }
  ::close(fd);
}

double median_us(const fs::path& folder, const fs::path& file, int rounds) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto tail = zelm::paths::read_log_tail(folder, file, 65536);
    const auto t1 = std::chrono::steady_clock::now();
    if (!tail || tail->size() != 65536) zelm::testing::die("read failed");
    times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  return zelm::testing::median(std::move(times));
}

}  // namespace

int main() {
  const long empty_kib = peak_kib();
  const zelm::testing::TempDir scratch("zelm-bench");
  const fs::path& folder = scratch.path();
  (void)zelm::paths::ensure_layout(folder);
  const fs::path big = folder / "logs" / "big.log", small = folder / "logs" / "small.log";
  write_log(big, 1ULL << 30);
  write_log(small, 1ULL << 20);
  const long before_reads_kib = peak_kib();

  constexpr int rounds = 2000;
  median_us(folder, big, 50);  // warm the page cache for both
  median_us(folder, small, 50);
  const double big_us = median_us(folder, big, rounds);
  const double small_us = median_us(folder, small, rounds);
  const long after_kib = peak_kib();

  std::printf("log tail 64 KiB: 1 GiB log %.1f us, 1 MiB log %.1f us (median of %d)\n", big_us, small_us,
              rounds);
  std::printf("ratio 1 GiB / 1 MiB: %.2f (goal < 1.5)\n", big_us / small_us);
  std::printf("peak memory above the empty process: %.2f MiB (goal < 8), of which the reads added %.2f MiB\n",
              static_cast<double>(after_kib - empty_kib) / 1024.0,
              static_cast<double>(after_kib - before_reads_kib) / 1024.0);
  return 0;
}
