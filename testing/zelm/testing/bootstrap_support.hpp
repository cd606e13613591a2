#pragma once

// A scratch folder for engine setup's tests, with stand-in executables placed in it.

#include <filesystem>
#include <fstream>
#include <string_view>

#include "zelm/testing/temp_dir.hpp"

namespace zelm::bootstrap::testing {

// The shared scratch folder, plus stand-in executables placed in it.
class TempDir : public zelm::testing::TempDir {
 public:
  TempDir() : zelm::testing::TempDir("zelm-bootstrap") {}

  // Creates a regular file (and its folders) below the folder.
  std::filesystem::path file(const std::filesystem::path& relative) const {
    const auto full = path() / relative;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full) << "#!/bin/sh\n";
    return full;
  }

  // Creates an executable shell script with these commands, e.g. a stand-in for the engine's executable.
  std::filesystem::path script(const std::filesystem::path& relative, std::string_view commands) const {
    const auto full = file(relative);
    std::ofstream(full, std::ios::app) << commands << "\n";
    std::filesystem::permissions(full, std::filesystem::perms::owner_all);
    return full;
  }
};

}  // namespace zelm::bootstrap::testing
