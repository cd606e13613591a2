// A process's fdinfo file as the GPU reading parses it: never a crash; a DRM
// client that reads has a driver in its identity, and its VRAM figure is
// what the text says in bytes.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "resources/readings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelm::resources;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto client = parse_fdinfo(text);
  if (!client || !*client) return 0;
  if ((*client)->identity.empty() || (*client)->identity.front() == ' ') std::abort();
  if (text.find("drm-driver") == std::string_view::npos) std::abort();
  if ((*client)->vram_bytes && text.find("drm-memory-vram") == std::string_view::npos) std::abort();
  return 0;
}
