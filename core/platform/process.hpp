#pragma once

// Child processes: starting one with chosen standard streams, waiting for its exit, reaping, signals.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/sys.hpp"

namespace zelm::platform::sys {

struct SpawnOptions {
  std::filesystem::path program;
  std::vector<std::string> args;                     // after the program's own name, which is `program`
  std::vector<std::string> env;                      // "NAME=value" entries, the whole environment
  std::optional<std::filesystem::path> working_dir;  // absent: ours
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// Starts the program with every signal at its default and none blocked, and with no descriptor of ours
// but the three it is given.
[[nodiscard]] Result<pid_t> spawn(const SpawnOptions& options);

struct ExitWait {
  bool exited = false;  // ended by exiting (not by a signal, and the wait worked)
  int status = 0;       // its exit status when `exited`
  int signal = 0;       // the signal that ended it, when one did; 0 otherwise
};

// How the process ended, in the words of our messages: "exited (code 3)", "stopped by signal 9", or
// "exited (code unknown)" when the wait itself failed.
[[nodiscard]] std::string exit_description(const ExitWait& exit);

// Blocks until the process has ended, without reaping it.
[[nodiscard]] ExitWait wait_for_exit(pid_t pid);
// Reaps a process that has already ended; never blocks.
void reap(pid_t pid);
// Blocks until the process has ended, and reaps it.
void wait_and_reap(pid_t pid);
// Sends a signal to one process; a process id of 0 or below (a group) is never signalled.
void send_signal(pid_t pid, int signal);
// Whether a process with this id exists (it may belong to someone else).
[[nodiscard]] bool process_exists(pid_t pid);

}  // namespace zelm::platform::sys
