#pragma once

// File modes for tests: a umask set for one scope, and an entry's permission
// bits as lstat gives them.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>

namespace zelm::testing {

// Sets the process's umask for the life of the guard.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : saved_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(saved_); }
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

 private:
  mode_t saved_;
};

// The entry's permission bits (links not followed); -1 when it cannot be read.
inline int mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Every entry under `folder` (itself included, links not followed) whose mode
// is not 0700 for a folder or 0600 for anything else but a link, by path
// relative to `folder`, with its mode.
inline std::map<std::string, int> entries_not_owner_only(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::map<std::string, int> wrong;
  const auto check = [&](const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    const int mode = static_cast<int>(st.st_mode & 07777);
    if (mode != (S_ISDIR(st.st_mode) ? 0700 : 0600)) wrong[fs::relative(path, folder).string()] = mode;
  };
  check(folder);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    check(it->path());
  return wrong;
}

}  // namespace zelm::testing
