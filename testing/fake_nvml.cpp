// A stand-in for NVIDIA's management library, for the resource tests (there
// is no GPU on our machines): the same C functions the app looks up, with the
// devices and their processes described by the environment, read at every
// call.
//
//   ZELM_FAKE_NVML       absent: initialisation fails, as without a driver.
//                        Otherwise one entry per device, separated by ";",
//                        each a comma-separated list of "<pid>:<bytes>", with
//                        "na" for memory the library cannot measure; the
//                        empty text is one device with no process.
//   ZELM_FAKE_NVML_GROW  set: the process list is always longer than the
//                        room given for it, as if it grew between calls.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct ProcessInfo {
  unsigned int pid;
  unsigned long long used_gpu_memory;
  unsigned int gpu_instance_id;
  unsigned int compute_instance_id;
};

constexpr int success = 0;
constexpr int uninitialized = 1;
constexpr int invalid_argument = 2;
constexpr int insufficient_size = 7;
constexpr int driver_not_loaded = 9;

std::vector<std::string> split(const std::string& text, char at) {
  std::vector<std::string> out;
  std::string::size_type from = 0;
  for (;;) {
    const auto to = text.find(at, from);
    out.push_back(text.substr(from, to - from));
    if (to == std::string::npos) return out;
    from = to + 1;
  }
}

std::vector<std::vector<ProcessInfo>> devices() {
  const char* spec = std::getenv("ZELM_FAKE_NVML");
  std::vector<std::vector<ProcessInfo>> out;
  if (spec == nullptr) return out;
  for (const std::string& device : split(spec, ';')) {
    std::vector<ProcessInfo> processes;
    for (const std::string& entry : split(device, ',')) {
      const auto colon = entry.find(':');
      if (colon == std::string::npos) continue;
      const std::string bytes = entry.substr(colon + 1);
      processes.push_back({static_cast<unsigned int>(std::stoul(entry.substr(0, colon))),
                           bytes == "na" ? ~0ULL : std::stoull(bytes), 0, 0});
    }
    out.push_back(processes);
  }
  return out;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int nvmlInit_v2() {
  return std::getenv("ZELM_FAKE_NVML") == nullptr ? driver_not_loaded : success;
}

__attribute__((visibility("default"))) int nvmlShutdown() { return success; }

__attribute__((visibility("default"))) int nvmlDeviceGetCount_v2(unsigned int* count) {
  if (std::getenv("ZELM_FAKE_NVML") == nullptr) return uninitialized;
  *count = static_cast<unsigned int>(devices().size());
  return success;
}

__attribute__((visibility("default"))) int nvmlDeviceGetHandleByIndex_v2(unsigned int index, void** device) {
  if (index >= devices().size()) return invalid_argument;
  *device = reinterpret_cast<void*>(static_cast<std::uintptr_t>(index) + 1);
  return success;
}

__attribute__((visibility("default"))) int nvmlDeviceGetComputeRunningProcesses_v3(void* device,
                                                                                   unsigned int* count,
                                                                                   ProcessInfo* infos) {
  const auto all = devices();
  const auto index = reinterpret_cast<std::uintptr_t>(device) - 1;
  if (index >= all.size()) return invalid_argument;
  const auto& processes = all[index];
  if (std::getenv("ZELM_FAKE_NVML_GROW") != nullptr) {
    *count += 1000;
    return insufficient_size;
  }
  if (processes.size() > *count) {
    *count = static_cast<unsigned int>(processes.size());
    return insufficient_size;
  }
  for (std::size_t i = 0; i < processes.size(); ++i) infos[i] = processes[i];
  *count = static_cast<unsigned int>(processes.size());
  return success;
}
}
