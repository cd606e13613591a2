#pragma once

// The entries of a folder, by name, for tests that check what a write left behind.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace zelm::testing {

// The names of the folder's entries, sorted.
inline std::vector<std::string> entry_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace zelm::testing
