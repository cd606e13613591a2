// The strict reader must never crash, must agree with the library on what
// it accepts, and whatever it accepts must survive a round trip; the lossy
// decoder must always yield valid UTF-8.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.hpp"
#include "text/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto value = zelm::json::parse_strict(text)) {
    // Whatever we accept, the library accepts too, with the same value.
    if (*value != zelm::json::Value::parse(text)) std::abort();
    const std::string once = value->dump();
    auto again = zelm::json::parse_strict(once);
    if (!again || again->dump() != once) std::abort();
  }
  const std::string lossy = zelm::text::to_utf8_lossy(text);
  // dump() with the strict handler throws on invalid UTF-8.
  try {
    (void)zelm::json::Value(lossy).dump();
  } catch (...) {
    std::abort();
  }
  return 0;
}
