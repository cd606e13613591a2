// /proc/<pid>/stat and /proc/uptime as the resource readings parse them:
// never a crash, and a stat line that reads names the fields it was given.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "resources/readings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelm::resources;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto stat = parse_stat(text)) {
    // The process id is the text before the command name, in decimal.
    if (!text.starts_with(std::to_string(stat->pid) + " (")) std::abort();
  }
  (void)parse_uptime(text, 100);
  (void)parse_uptime(text, 1000);
  return 0;
}
