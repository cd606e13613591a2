#pragma once

// Inside the module: NVIDIA's management library, loaded at run time where
// it is installed, asked how much memory given processes use on the GPUs.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelm::resources {

class Nvml {
 public:
  // The library initialised; nothing when it is absent, lacks a function we
  // use, or fails to start (no driver, no device).
  [[nodiscard]] static std::unique_ptr<Nvml> load(const std::string& library);
  Nvml(const Nvml&) = delete;
  Nvml& operator=(const Nvml&) = delete;
  ~Nvml();

  // The memory these processes use on every GPU (0 when they use none);
  // nothing when the library cannot tell for one of them.
  [[nodiscard]] std::optional<std::uint64_t> used_by(const std::vector<std::uint32_t>& pids);

  struct Api;

 private:
  explicit Nvml(std::unique_ptr<Api> api);
  std::unique_ptr<Api> api_;
};

}  // namespace zelm::resources
