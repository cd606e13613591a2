// /proc/<pid>/stat, status and /proc/uptime as the resource readings parse them:
// never a crash, and a stat line that reads gives the same figures when
// written back the way the kernel writes one.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "resources/readings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelm::resources;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto stat = parse_stat(text)) {
    const std::string line = std::to_string(stat->pid) + " (w) S " + std::to_string(stat->parent) +
                             " 1 1 0 -1 0 0 0 0 0 " + std::to_string(stat->cpu_ticks) + " 0 0 0 20 0 1 0 " +
                             std::to_string(stat->start_ticks) + "\n";
    if (parse_stat(line) != stat) std::abort();
  }
  if (const auto rss = parse_vmrss(text); rss && *rss % 1024 != 0) std::abort();
  (void)parse_uptime(text, 100);
  (void)parse_uptime(text, 1000);
  return 0;
}
