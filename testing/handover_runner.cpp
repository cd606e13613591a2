// Test helper: writes one byte to standard output, then chooses the data folder as start-up does
// (handing the legacy folder over when the new one holds no credentials), then writes a second byte.
//
//   handover_runner <new folder> <legacy folder>

#include <unistd.h>

#include <cstdio>

#include "paths/paths.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: handover_runner <new folder> <legacy folder>\n", stderr);
    return 2;
  }
  const char started = 's';
  if (::write(STDOUT_FILENO, &started, 1) != 1) return 1;
  const auto resolved = zelm::paths::resolve_data_dir_from(argv[1], argv[2]);
  if (resolved.warning) std::fprintf(stderr, "%s\n", resolved.warning->c_str());
  const char done = resolved.legacy_fallback ? 'f' : 'd';
  return ::write(STDOUT_FILENO, &done, 1) == 1 ? 0 : 1;
}
