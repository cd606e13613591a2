#pragma once

// The machine's processes as /proc lists them, for tests and benchmarks that
// look for what a run left behind or measure a process and its descendants.

#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "zelm/testing/files.hpp"

namespace zelm::testing {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = 0;                // 'R', 'S', 'Z', … as /proc/<pid>/stat gives it
  std::filesystem::path folder;  // /proc/<pid>
};

// Every process readable now; one that ends while it is read is left out.
inline std::vector<ProcessEntry> process_table() {
  std::vector<ProcessEntry> table;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The command name in parentheses may hold anything, so the fields are
    // read after its last closing parenthesis.
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) != 2) continue;
    table.push_back({static_cast<pid_t>(std::stol(name)), static_cast<pid_t>(parent), state, entry.path()});
  }
  return table;
}

// `root` and all its descendants.
inline std::vector<pid_t> process_tree(pid_t root) {
  const std::vector<ProcessEntry> table = process_table();
  std::vector<pid_t> tree = {root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const ProcessEntry& entry : table) {
      if (entry.parent == tree[i]) tree.push_back(entry.pid);
    }
  }
  return tree;
}

// The process's proportional set size in KiB, from /proc/<pid>/smaps_rollup;
// -1 when it cannot be read.
inline long pss_kib(pid_t pid) {
  const std::string rollup = read_file("/proc/" + std::to_string(pid) + "/smaps_rollup");
  const auto at = rollup.find("\nPss:");
  return at == std::string::npos ? -1 : std::stol(rollup.substr(at + 5));
}

}  // namespace zelm::testing
