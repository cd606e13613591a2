// The mapping of a worker's error reply: never a crash, and whatever the body
// holds, the code is a valid code and the message a vetted sentence.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "chat/bodies_internal.hpp"
#include "text/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes pick the status; a few common ones get more weight.
  static constexpr std::uint16_t common[] = {400, 401, 403, 413, 429, 500, 502, 503, 504, 418};
  const std::uint16_t raw = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  const std::uint16_t status = raw < 0x8000 ? common[raw % std::size(common)] : raw;
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);

  const auto error = zelm::chat::error_from_reply(status, body);
  const std::string_view code = error.code();
  if (code.empty() || code.size() > 64) std::abort();
  for (const char c : code) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) std::abort();
  }
  const std::string& message = error.message;
  if (message.empty() || zelm::text::code_point_count(message) > 300 ||
      zelm::text::has_control_character(message) || zelm::text::trim_white_space(message) != message ||
      !zelm::text::is_valid_utf8(message)) {
    std::abort();
  }
  return 0;
}
