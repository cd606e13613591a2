#pragma once

// A helper executable started for a test with its standard output piped back, and reading what it
// writes there with a deadline.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

extern char** environ;

namespace zelm::testing {

struct HelperProcess {
  pid_t pid = -1;
  int out = -1;  // read end of the helper's standard output
};

// Starts `argv[0]` with the arguments that follow; pid -1 when it cannot start.
inline HelperProcess start_helper(std::vector<std::string> argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return {};
  }
  return {pid, out[0]};
}

// Reads until `wanted` bytes arrived, the pipe closed or the deadline passed; returns what arrived.
inline std::string read_output(int fd, std::size_t wanted, std::chrono::steady_clock::time_point deadline) {
  std::string got;
  char buf[256];
  while (got.size() < wanted) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, wanted - got.size()));
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

}  // namespace zelm::testing
