// The chunked decoder must never crash, never produce more than it was given,
// and fail only with its own texts; what it decodes must decode again the
// same when written back as one chunk.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace {

bool known_failure(const std::string& text) {
  return text == "chunked body has no size line" || text == "chunk size line is not ASCII" ||
         text == "chunked body is truncated" || text.starts_with("invalid chunk size \"");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto decoded = zelm::http::decode_chunked(body);
  if (!decoded) {
    if (!known_failure(decoded.error())) std::abort();
    return 0;
  }
  if (decoded->size() > body.size()) std::abort();
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", decoded->size());
  const std::string again = decoded->empty() ? "0\r\n" : size_line + *decoded + "\r\n0\r\n\r\n";
  const auto round = zelm::http::decode_chunked(again);
  if (!round || *round != *decoded) std::abort();
  return 0;
}
