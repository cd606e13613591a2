#pragma once

// Child processes: starting one with chosen standard streams, waiting for its exit, reaping, signals.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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
  // The child ends (SIGKILL) when this process ends, however it ends, also when it is killed. Linux only:
  // elsewhere the child outlives us, and the caller records it to end it at its next start.
  bool end_with_us = false;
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

// What tells a process from a later one that reuses its id: when it started (on Linux with the boot it
// started in), as text to be compared whole; its parent; its executable (empty where it cannot be read).
struct ProcessIdentity {
  std::string start;
  pid_t parent = 0;
  std::filesystem::path executable;
  bool operator==(const ProcessIdentity&) const = default;
};
// The running process with this id; no_such_process when there is none, or only an ended one not yet
// reaped.
[[nodiscard]] Result<ProcessIdentity> process_identity(pid_t pid);

// Sends SIGKILL to the process with this id only while it is still the one that started at `start`, and
// waits up to `timeout` for it to end. True when it was that process and has ended; false when the id
// names no such process (nothing is sent); timed_out when it was signalled but has not ended yet.
[[nodiscard]] Result<bool> end_process_if_same(pid_t pid, std::string_view start,
                                               std::chrono::milliseconds timeout);

}  // namespace zelm::platform::sys
