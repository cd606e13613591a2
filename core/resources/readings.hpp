#pragma once

// Inside the module: the kernel's process files and how they read. The
// parsers are pure (and fuzzed); the tree and fdinfo readers look under a
// /proc-style root (Linux only; elsewhere they find nothing).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelm::resources {

// What /proc/<pid>/stat says about a process.
struct ProcessStat {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
  std::uint64_t cpu_ticks = 0;    // user plus system time, in clock ticks
  std::uint64_t start_ticks = 0;  // when it started, in clock ticks after boot
  bool operator==(const ProcessStat&) const = default;
};

// A stat line; nothing when it is not one (fields missing, not numbers, out
// of range, or a sum that does not fit).
[[nodiscard]] std::optional<ProcessStat> parse_stat(std::string_view text);

// The resident memory in bytes that /proc/<pid>/status gives as VmRSS (the
// kernel's exact count; the stat line's is an estimate); nothing when the
// line is missing, as for a process that has ended, or does not read.
[[nodiscard]] std::optional<std::uint64_t> parse_vmrss(std::string_view status);

// /proc/uptime's first figure in clock ticks; nothing when it does not read.
[[nodiscard]] std::optional<std::uint64_t> parse_uptime(std::string_view text,
                                                        std::uint64_t ticks_per_second);

// One open DRM client as its fdinfo describes it.
struct DrmClient {
  std::string identity;                     // driver, device and client id: one client, however many files
  std::optional<std::uint64_t> vram_bytes;  // drm-memory-vram
  bool operator==(const DrmClient&) const = default;
};

// An fdinfo file's text: nothing when the file is not a DRM client; a
// failure when it claims to be one but its figures do not read (garbage,
// a unit we do not know, a number too large, a key given twice).
[[nodiscard]] std::expected<std::optional<DrmClient>, std::string> parse_fdinfo(std::string_view text);

// The process and all its descendants, the process first; nothing when the
// process's own stat cannot be read.
[[nodiscard]] std::optional<std::vector<ProcessStat>> read_tree(const std::filesystem::path& proc_root,
                                                                std::uint32_t pid);

// A process's resident memory in bytes.
[[nodiscard]] std::optional<std::uint64_t> read_rss(const std::filesystem::path& proc_root,
                                                    std::uint32_t pid);

// The kernel's uptime in clock ticks.
[[nodiscard]] std::optional<std::uint64_t> read_uptime(const std::filesystem::path& proc_root,
                                                       std::uint64_t ticks_per_second);

// The VRAM the processes' DRM clients hold, each client counted once;
// nothing when none of them reports VRAM, or when any file is hostile (not
// a regular file, unreadable, garbage, numbers too large).
[[nodiscard]] std::optional<std::uint64_t> read_drm_vram(const std::filesystem::path& proc_root,
                                                         const std::vector<std::uint32_t>& pids);

}  // namespace zelm::resources
