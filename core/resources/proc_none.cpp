// Systems without the kernel's /proc process files: nothing to read there.

#include "resources/readings.hpp"

namespace zelm::resources {

std::optional<std::vector<ProcessStat>> read_tree(const std::filesystem::path&, std::uint32_t) {
  return std::nullopt;
}

std::optional<std::uint64_t> read_rss(const std::filesystem::path&, std::uint32_t) { return std::nullopt; }

std::optional<std::uint64_t> read_uptime(const std::filesystem::path&, std::uint64_t) { return std::nullopt; }

std::optional<std::uint64_t> read_drm_vram(const std::filesystem::path&, const std::vector<std::uint32_t>&) {
  return std::nullopt;
}

}  // namespace zelm::resources
