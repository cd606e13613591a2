// The kernel's process files on Linux.

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <system_error>

#include "platform/files.hpp"
#include "resources/readings.hpp"

namespace zelm::resources {
namespace {

namespace fs = std::filesystem;
namespace sys = platform::sys;

// Larger than any stat line or fdinfo the kernel writes.
constexpr std::size_t max_proc_file = 64 << 10;

// Only names of 1 to 10 digits count, so "self" and other entries are skipped. Ten digits always
// fit stoull, and the range check then refuses values such as 4294967296.
std::optional<std::uint32_t> pid_of(const fs::path& entry) {
  const std::string name = entry.filename().string();
  if (name.empty() || name.size() > 10 || name.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const std::uint64_t value = std::stoull(name);
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::optional<ProcessStat> read_stat(const fs::path& folder) {
  auto text = sys::read_file(folder / "stat", max_proc_file);
  if (!text) return std::nullopt;
  return parse_stat(*text);
}

}  // namespace

std::optional<std::vector<ProcessStat>> read_tree(const fs::path& proc_root, std::uint32_t pid) {
  const auto root = read_stat(proc_root / std::to_string(pid));
  // A stat file that names another pid is not this process's.
  if (!root || root->pid != pid) return std::nullopt;
  // Every readable process by its parent; one that ends meanwhile is left out.
  std::multimap<std::uint32_t, ProcessStat> children;
  std::error_code ec;
  // An error while listing ends the scan quietly; the tree is built from whatever was read.
  for (fs::directory_iterator it(proc_root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto id = pid_of(it->path());
    if (!id || *id == pid) continue;
    // An entry that fails to read, or whose stat names another pid, is left out rather than
    // failing the tree.
    if (auto stat = read_stat(it->path()); stat && stat->pid == *id) children.emplace(stat->parent, *stat);
  }
  // Breadth-first: tree grows while i walks it, so children are added after their parents. seen
  // keeps a pid from being added twice, and a parent loop that does not descend from pid is never
  // reached.
  std::vector<ProcessStat> tree = {*root};
  std::set<std::uint32_t> seen = {pid};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const auto [first, last] = children.equal_range(tree[i].pid);
    for (auto it = first; it != last; ++it) {
      if (seen.insert(it->second.pid).second) tree.push_back(it->second);
    }
  }
  return tree;
}

std::optional<std::uint64_t> read_rss(const fs::path& proc_root, std::uint32_t pid) {
  auto text = sys::read_file(proc_root / std::to_string(pid) / "status", max_proc_file);
  if (!text) return std::nullopt;
  return parse_vmrss(*text);
}

std::optional<std::uint64_t> read_uptime(const fs::path& proc_root, std::uint64_t ticks_per_second) {
  auto text = sys::read_file(proc_root / "uptime", max_proc_file);
  if (!text) return std::nullopt;
  return parse_uptime(*text, ticks_per_second);
}

std::optional<std::uint64_t> read_drm_vram(const fs::path& proc_root,
                                           const std::vector<std::uint32_t>& pids) {
  // Keyed by identity: emplace keeps the first figure, so a client open through several
  // descriptors counts once.
  std::map<std::string, std::uint64_t> clients;
  for (const std::uint32_t pid : pids) {
    std::error_code ec;
    fs::directory_iterator it(proc_root / std::to_string(pid) / "fdinfo", ec);
    // A process that has just ended has nothing to count.
    if (ec == std::errc::no_such_file_or_directory) continue;
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      auto text = sys::read_file(it->path(), max_proc_file);
      // A missing file is skipped; any other read failure spoils the whole reading.
      if (!text && text.error() == std::errc::no_such_file_or_directory) continue;  // closed meanwhile
      if (!text) return std::nullopt;
      auto client = parse_fdinfo(*text);
      if (!client) return std::nullopt;
      if (*client && (*client)->vram_bytes) clients.emplace((*client)->identity, *(*client)->vram_bytes);
    }
    if (ec) return std::nullopt;
  }
  // No client reporting VRAM is no reading, not zero.
  if (clients.empty()) return std::nullopt;
  std::uint64_t total = 0;
  for (const auto& [identity, bytes] : clients) {
    if (bytes > std::numeric_limits<std::uint64_t>::max() - total) return std::nullopt;
    total += bytes;
  }
  return total;
}

}  // namespace zelm::resources
