#pragma once

// What the worker costs the machine, against the owner's budgets: CPU and
// resident memory of the worker's process tree, the model cache's size on
// disk, and GPU memory where the system can tell (the kernel's DRM fdinfo,
// or NVIDIA's management library when it is installed). A figure the system
// cannot give is absent, never guessed.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "json/json.hpp"

namespace zelm::resources {

struct WorkerUsage {
  std::uint32_t pid = 0;
  double cpu_percent = 0;  // of one core, over the time since the previous reading
  std::uint64_t rss_bytes = 0;
  bool operator==(const WorkerUsage&) const = default;
};

struct StorageUsage {
  std::uint64_t used_bytes = 0;
  std::uint64_t quota_bytes = 0;
  bool operator==(const StorageUsage&) const = default;
};

enum class GpuSource : std::uint8_t { drm_fdinfo, nvml };

struct GpuUsage {
  std::uint64_t used_bytes = 0;
  std::uint64_t budget_bytes = 0;
  GpuSource source = GpuSource::drm_fdinfo;
  bool operator==(const GpuUsage&) const = default;
};

struct Usage {
  std::optional<WorkerUsage> worker;
  StorageUsage model_storage;
  std::optional<GpuUsage> gpu_memory;
  bool operator==(const Usage&) const = default;
};

// {"worker": {"pid", "cpuPercent", "rssBytes"} | null, "modelStorage": {"usedBytes", "quotaBytes"},
//  "gpuMemory": {"usedBytes", "budgetBytes", "source": "drm-fdinfo" | "nvml"} | null}
[[nodiscard]] json::Ordered to_json(const Usage& usage);

// The bytes a folder takes, counted as `du -sb` counts them: the apparent
// size of every entry, folders and links included (links not followed),
// each file with several names once. Entries that cannot be read are left
// out. A missing folder takes nothing.
[[nodiscard]] std::expected<std::uint64_t, error::SystemError> disk_usage(
    const std::filesystem::path& folder);

// What a reading is asked about.
struct Request {
  std::optional<std::uint32_t> pid;  // the worker's process; absent when none runs
  std::filesystem::path model_cache;
  std::uint64_t quota_bytes = 0;
  std::uint64_t vram_budget_mib = 0;
};

struct MeterOptions {
  // Where the kernel's process files are (tests use a fake tree).
  std::filesystem::path proc_root = "/proc";
  // NVIDIA's management library, loaded on the first reading where present.
  std::string nvml_library = "libnvidia-ml.so.1";
};

class Nvml;

// Takes readings, keeping the last CPU sample so that each reading covers
// the time since the one before. Safe to use from several threads.
class Meter {
 public:
  explicit Meter(MeterOptions options = {});
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;
  ~Meter();

  [[nodiscard]] Usage read(const Request& request);

 private:
  struct Sample {
    std::uint32_t pid = 0;
    std::uint64_t start_ticks = 0;  // tells a reused process id from the same process
    std::uint64_t cpu_ticks = 0;
    std::chrono::steady_clock::time_point at;
    double cpu_percent = 0;
  };

  const MeterOptions options_;
  std::mutex mutex_;
  std::optional<Sample> last_;
  bool nvml_tried_ = false;
  std::unique_ptr<Nvml> nvml_;
};

}  // namespace zelm::resources
