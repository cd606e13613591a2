// Test helper: saves policies into a folder in a loop, numbering them from a
// given start, and writes one byte to standard output after each save, until
// it is killed.
//
//   policy_saver <folder> <first number>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "policy/policy.hpp"
#include "zelm/testing/numbered_policy.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: policy_saver <folder> <first number>\n", stderr);
    return 2;
  }
  const std::string folder = argv[1];
  for (std::uint64_t n = std::stoull(argv[2]);; ++n) {
    if (auto saved = zelm::policy::write_policy(folder, zelm::policy::testing::numbered_policy(n)); !saved) {
      std::fprintf(stderr, "%s\n", saved.error().message.c_str());
      return 1;
    }
    const char done = 's';
    if (::write(STDOUT_FILENO, &done, 1) != 1) return 1;
  }
}
