/*
 * Measures a worker's resource use: the model cache's bytes on disk against its quota, CPU percent
 * and resident memory summed over the worker's process tree, and GPU memory against a VRAM budget,
 * with a JSON form for the result. Meter::read sums each process's clock ticks and RSS, then,
 * under mutex_, compares the sum with the sample kept from the previous read of the same process,
 * so repeated reads report CPU use over the interval between them. GPU memory comes from DRM
 * fdinfo first; only when that gives nothing is the NVML library loaded, at most once per Meter,
 * and asked.
 */
#include <cmath>

#include "platform/saturating.hpp"
#include "platform/sys.hpp"
#include "resources/nvml.hpp"
#include "resources/readings.hpp"
#include "resources/resources.hpp"

namespace zelm::resources {
namespace {

using platform::saturating_add;
using platform::saturating_product;

// Readings closer together than this say little: the earlier figure stands.
constexpr std::chrono::milliseconds shortest_interval{100};

// Rounds to one decimal place, e.g. 12.345 becomes 123.45, then 123, then 12.3.
double tenths(double value) { return std::round(value * 10) / 10; }

}  // namespace

// Keys come in a fixed order, and an absent worker or GPU figure is written as an explicit null,
// not left out.
json::Ordered to_json(const Usage& usage) {
  json::Ordered out = json::Ordered::object();
  if (usage.worker) {
    json::Ordered worker = json::Ordered::object();
    worker["pid"] = usage.worker->pid;
    worker["cpuPercent"] = usage.worker->cpu_percent;
    worker["rssBytes"] = usage.worker->rss_bytes;
    out["worker"] = std::move(worker);
  } else {
    out["worker"] = nullptr;
  }
  json::Ordered storage = json::Ordered::object();
  storage["usedBytes"] = usage.model_storage.used_bytes;
  storage["quotaBytes"] = usage.model_storage.quota_bytes;
  out["modelStorage"] = std::move(storage);
  if (usage.gpu_memory) {
    json::Ordered gpu = json::Ordered::object();
    gpu["usedBytes"] = usage.gpu_memory->used_bytes;
    gpu["budgetBytes"] = usage.gpu_memory->budget_bytes;
    gpu["source"] = usage.gpu_memory->source == GpuSource::nvml ? "nvml" : "drm-fdinfo";
    out["gpuMemory"] = std::move(gpu);
  } else {
    out["gpuMemory"] = nullptr;
  }
  return out;
}

Meter::Meter(MeterOptions options) : options_(std::move(options)) {}

Meter::~Meter() = default;

Usage Meter::read(const Request& request) {
  Usage usage;
  // A cache folder that is missing or cannot be measured counts as zero bytes used.
  usage.model_storage = {disk_usage(request.model_cache).value_or(0), request.quota_bytes};
  // Without a pid, or without a readable tree, worker and gpu_memory stay empty and only storage
  // is reported.
  if (!request.pid) return usage;
  const auto tree = read_tree(options_.proc_root, *request.pid);
  if (!tree) return usage;

  const std::uint64_t ticks_per_second = platform::sys::clock_ticks_per_second();
  std::uint64_t cpu_ticks = 0, rss_bytes = 0;
  std::vector<std::uint32_t> pids;
  for (const ProcessStat& p : *tree) {
    cpu_ticks = saturating_add(cpu_ticks, p.cpu_ticks);
    // A process whose RSS cannot be read adds zero; saturating sums never wrap.
    rss_bytes = saturating_add(rss_bytes, read_rss(options_.proc_root, p.pid).value_or(0));
    pids.push_back(p.pid);
  }
  const auto now = std::chrono::steady_clock::now();
  // The front entry's start time, together with the pid, tells a reused pid from the process
  // sampled before.
  const std::uint64_t start_ticks = tree->front().start_ticks;

  // The lock guards last_, nvml_tried_ and nvml_, which every read shares.
  std::lock_guard lock(mutex_);
  double percent = 0;
  if (last_ && last_->pid == *request.pid && last_->start_ticks == start_ticks) {
    // Within 100 ms the earlier figure is returned and last_ is kept, so the next interval is
    // still measured from the older sample.
    if (now - last_->at < shortest_interval) {
      percent = last_->cpu_percent;
    } else {
      // Processes of the tree that ended took their time with them: never below zero.
      const std::uint64_t used = cpu_ticks > last_->cpu_ticks ? cpu_ticks - last_->cpu_ticks : 0;
      const double seconds = std::chrono::duration<double>(now - last_->at).count();
      // E.g. 15 ticks at 100 per second over 0.5 s gives 0.15 / 0.5 * 100 = 30.0; a tree busy on
      // several cores can exceed 100.
      percent = tenths(static_cast<double>(used) / static_cast<double>(ticks_per_second) / seconds * 100);
      last_ = Sample{*request.pid, start_ticks, cpu_ticks, now, percent};
    }
  } else {
    // A first reading covers the process's whole life.
    const auto uptime = read_uptime(options_.proc_root, ticks_per_second);
    // E.g. 250 s of CPU, a start at 500 s and an uptime of 1000 s give 250 / 500 * 100 = 50.0.
    // Without a usable uptime the figure stays 0, but the sample is still stored as the next
    // baseline.
    if (uptime && *uptime > start_ticks) {
      percent = tenths(static_cast<double>(cpu_ticks) / static_cast<double>(*uptime - start_ticks) * 100);
    }
    last_ = Sample{*request.pid, start_ticks, cpu_ticks, now, percent};
  }
  usage.worker = WorkerUsage{*request.pid, percent, rss_bytes};

  // Mebibytes to bytes, saturating: 4096 becomes 4294967296.
  const std::uint64_t budget = saturating_product(request.vram_budget_mib, 1024 * 1024);
  if (const auto vram = read_drm_vram(options_.proc_root, pids)) {
    usage.gpu_memory = GpuUsage{*vram, budget, GpuSource::drm_fdinfo};
    return usage;
  }
  // A failed load is not retried; this Meter then reports no NVML figure.
  if (!nvml_tried_) {
    nvml_tried_ = true;
    nvml_ = Nvml::load(options_.nvml_library);
  }
  if (nvml_) {
    if (const auto used = nvml_->used_by(pids)) usage.gpu_memory = GpuUsage{*used, budget, GpuSource::nvml};
  }
  return usage;
}

}  // namespace zelm::resources
