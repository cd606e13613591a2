// The worker's status body: never a crash; whatever is accepted is written
// back as a view that reads again to the same record.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "status/status.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto status = zelm::status::parse_sidecar_status(body);
  if (!status) return 0;
  // A view from the worker has exactly the worker's keys plus "restarts",
  // which the reader ignores.
  const auto view = zelm::status::StatusView::from_worker(*status, 7);
  std::string written;
  try {
    written = zelm::status::to_json(view).dump();
  } catch (...) {
    std::abort();
  }
  const auto again = zelm::status::parse_sidecar_status(written);
  if (!again || *again != *status) std::abort();
  return 0;
}
