/*
 * Wraps the GPU management library, loaded at run time with dlopen, behind an Api table of five
 * functions bound by name. load is the only way to build an Nvml, so every live object holds a
 * started library. used_by asks each device for its compute processes and sums the memory of those
 * whose pid is in the list. The destructor shuts the library down before unloading it.
 */
#include "resources/nvml.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <limits>

namespace zelm::resources {
namespace {

// The few declarations of the library's C interface we use.
using Return = int;
constexpr Return success = 0;
constexpr Return insufficient_size = 7;
struct DeviceHandle;
using Device = DeviceHandle*;
// The library fills an array of these directly, so the field order and types must match what it
// writes.
struct ProcessInfo {
  unsigned int pid;
  unsigned long long used_gpu_memory;
  unsigned int gpu_instance_id;
  unsigned int compute_instance_id;
};
// What the library reports for memory it cannot measure.
constexpr unsigned long long value_not_available = std::numeric_limits<unsigned long long>::max();

// Bounds on what a library may claim, so a broken one cannot make us loop or allocate without end.
constexpr unsigned int max_devices = 64;
constexpr unsigned int max_processes = 4096;

}  // namespace

struct Nvml::Api {
  void* library = nullptr;
  Return (*init)() = nullptr;
  Return (*shutdown)() = nullptr;
  Return (*device_count)(unsigned int*) = nullptr;
  Return (*device_at)(unsigned int, Device*) = nullptr;
  Return (*compute_processes)(Device, unsigned int*, ProcessInfo*) = nullptr;
};

std::unique_ptr<Nvml> Nvml::load(const std::string& library) {
  auto api = std::make_unique<Api>();
  api->library = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (api->library == nullptr) return nullptr;
  // Casts the found symbol to the slot's own pointer type and reports whether the name was there.
  const auto find = [&](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(api->library, name));
    return slot != nullptr;
  };
  // The || chain stops at the first missing symbol, so init runs only once all five are bound; any
  // failure unloads the library and yields nothing.
  if (!find(api->init, "nvmlInit_v2") || !find(api->shutdown, "nvmlShutdown") ||
      !find(api->device_count, "nvmlDeviceGetCount_v2") ||
      !find(api->device_at, "nvmlDeviceGetHandleByIndex_v2") ||
      !find(api->compute_processes, "nvmlDeviceGetComputeRunningProcesses_v3") || api->init() != success) {
    ::dlclose(api->library);
    return nullptr;
  }
  return std::unique_ptr<Nvml>(new Nvml(std::move(api)));
}

Nvml::Nvml(std::unique_ptr<Api> api) : api_(std::move(api)) {}

Nvml::~Nvml() {
  api_->shutdown();
  ::dlclose(api_->library);
}

std::optional<std::uint64_t> Nvml::used_by(const std::vector<std::uint32_t>& pids) {
  unsigned int devices = 0;
  // No device, or more than max_devices, is no reading rather than zero.
  if (api_->device_count(&devices) != success || devices == 0 || devices > max_devices) return std::nullopt;
  std::uint64_t total = 0;
  for (unsigned int i = 0; i < devices; ++i) {
    Device device = nullptr;
    if (api_->device_at(i, &device) != success) return std::nullopt;
    // The list may grow between asking its size and reading it: a few tries.
    std::vector<ProcessInfo> infos(16);
    unsigned int count = 0;
    Return r = insufficient_size;
    // From 16 slots, each too-small answer grows the array to the reported count plus 8: a
    // reported 20 makes 28 slots. Still too small after four tries, r is not success and the
    // device yields nothing.
    for (int attempt = 0; attempt < 4 && r == insufficient_size; ++attempt) {
      count = static_cast<unsigned int>(infos.size());
      r = api_->compute_processes(device, &count, infos.data());
      if (r == insufficient_size) {
        if (count > max_processes) return std::nullopt;
        infos.resize(std::max<std::size_t>(count, infos.size()) + 8);
      }
    }
    if (r != success || count > infos.size()) return std::nullopt;
    for (unsigned int p = 0; p < count; ++p) {
      if (std::find(pids.begin(), pids.end(), infos[p].pid) == pids.end()) continue;
      const unsigned long long used = infos[p].used_gpu_memory;
      // One unmeasured process, or a sum past 64 bits, spoils the whole total; a pid on several
      // devices adds each device's figure.
      if (used == value_not_available || used > std::numeric_limits<std::uint64_t>::max() - total) {
        return std::nullopt;
      }
      total += used;
    }
  }
  return total;
}

}  // namespace zelm::resources
