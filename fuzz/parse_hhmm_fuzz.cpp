// Time-of-day parsing on arbitrary bytes: a result is always a valid minute of
// the day from a five-byte value; a refusal always names the field and quotes
// the value on one line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "policy/gate.hpp"
#include "text/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view field = "activeHours.start";
  const auto parsed = zelm::policy::parse_hhmm(field, value);
  if (parsed) {
    if (*parsed >= 1440 || value.size() != 5) std::abort();
    return 0;
  }
  const std::string& message = parsed.error();
  const std::string quoted = zelm::text::quote(value, zelm::text::Escape::invisible);
  if (!message.starts_with(field) || !message.ends_with(quoted)) std::abort();
  // Escaping keeps every control character out of the message.
  for (const char c : quoted) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
  }
  return 0;
}
