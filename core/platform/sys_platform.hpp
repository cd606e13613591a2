#pragma once

// What sys_posix.cpp asks of the file chosen for the platform (sys_linux.cpp or sys_mac.cpp).

#include <spawn.h>
#include <sys/un.h>

#include <filesystem>
#include <string_view>

#include <optional>

#include "platform/process.hpp"
#include "platform/sys.hpp"

namespace zelm::platform::sys::detail {

// A pipe with both ends close-on-exec.
[[nodiscard]] Result<Pipe> raw_pipe();
// Adds what keeps every descriptor above the standard streams out of the child; 0 or an error number.
[[nodiscard]] int close_above_stdio(posix_spawn_file_actions_t* actions, posix_spawnattr_t* attr,
                                    short& flags);
// The flags of send(2) that keep a closed peer from raising SIGPIPE.
[[nodiscard]] int send_flags();
// Prepares a new socket (e.g. no SIGPIPE on writes where send has no flag for it).
void prepare_socket(int fd);
// The path by which to reach the socket `name` in a folder, given by its descriptor and its path.
[[nodiscard]] std::string local_socket_path(int folder, const std::filesystem::path& path,
                                            std::string_view name);

// Starts the program of `options` (with `argv` and `envp`, each ending in a null pointer) so that it ends
// when this process ends; nothing where the platform has no way to, and the caller starts it as usual.
[[nodiscard]] std::optional<Result<pid_t>> spawn_ending_with_us(const SpawnOptions& options,
                                                                char* const argv[], char* const envp[]);

}  // namespace zelm::platform::sys::detail
