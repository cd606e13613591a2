// Test helper: starts a program from a thread that ends before anything else happens, handing it this
// process's standard input and output, and writes the program's process id and a line feed on standard
// error; then waits until it is killed.
//
//   spawn_runner tied|plain <program> [<argument> ...]
//
// "tied" starts the program to end with this process, "plain" as an ordinary child.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"

int main(int argc, char** argv) {
  if (argc < 3 || (std::strcmp(argv[1], "tied") != 0 && std::strcmp(argv[1], "plain") != 0)) {
    std::fputs("usage: spawn_runner tied|plain <program> [<argument> ...]\n", stderr);
    return 2;
  }
  namespace sys = zelm::platform::sys;
  sys::Result<pid_t> pid = std::unexpected(std::error_code());
  std::thread starter([&] {
    pid = sys::spawn({.program = argv[2],
                      .args = std::vector<std::string>(argv + 3, argv + argc),
                      .env = {},
                      .working_dir = std::nullopt,
                      .stdin_fd = STDIN_FILENO,
                      .stdout_fd = STDOUT_FILENO,
                      .stderr_fd = STDERR_FILENO,
                      .end_with_us = std::strcmp(argv[1], "tied") == 0});
  });
  starter.join();
  if (!pid) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[2], pid.error().message().c_str());
    return 1;
  }
  std::fprintf(stderr, "%d\n", static_cast<int>(*pid));
  std::fflush(stderr);
  for (;;) ::pause();
}
