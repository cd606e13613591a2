#pragma once

// Files and stream sockets named inside one folder, reached through the
// folder's descriptor: a lock file, and a socket for the processes of the
// same user, whatever the length of the folder's path.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "platform/sys.hpp"

namespace zelm::platform::sys {

// The folder, opened to reach what it holds.
[[nodiscard]] Result<UniqueFd> open_folder(const std::filesystem::path& path);
// `name` inside the folder, with open(2) flags plus close-on-exec.
[[nodiscard]] Result<UniqueFd> open_at(int folder, std::string_view name, int flags, mode_t mode = 0);
[[nodiscard]] Result<void> remove_at(int folder, std::string_view name);

// Takes the exclusive lock of an open file without waiting: false when
// another open file holds it. The lock ends when the last descriptor of this
// open file is closed, or the process ends.
[[nodiscard]] Result<bool> try_lock(int fd);

// A socket named `name` in the folder (`path`, the folder's own path, for the
// platforms that bind by path), owner-only, listening.
[[nodiscard]] Result<UniqueFd> listen_local(int folder, const std::filesystem::path& path,
                                            std::string_view name, int backlog);
[[nodiscard]] Result<UniqueFd> connect_local(int folder, const std::filesystem::path& path,
                                             std::string_view name);
// The next connection of a listening socket, close-on-exec.
[[nodiscard]] Result<UniqueFd> accept(int fd);
// Whether the peer of a local connection runs as the same user as we do.
[[nodiscard]] bool peer_is_same_user(int fd);

}  // namespace zelm::platform::sys
