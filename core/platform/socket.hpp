#pragma once

// Loopback TCP sockets: numeric resolution, a connect with a deadline, time-outs, whole sends.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/sys.hpp"

namespace zelm::platform::sys {

using Timeout = std::chrono::nanoseconds;

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = 0;
};

// The first address of a numeric host and port (no name lookup); nothing when none results, or the
// resolver's text of why it failed.
[[nodiscard]] std::expected<std::optional<SocketAddress>, std::string> resolve_numeric(
    const std::string& host, const std::string& port);

[[nodiscard]] Result<UniqueFd> stream_socket(int family);
// A non-blocking socket listening on the address (a port of 0: one the system picks); the address may
// be taken again at once after an earlier listener ended.
[[nodiscard]] Result<UniqueFd> listen(const SocketAddress& address, int backlog);
// The port a socket is bound to.
[[nodiscard]] Result<std::uint16_t> local_port(int fd);
// Connects within `timeout`; a time-out is reported as std::errc::timed_out.
[[nodiscard]] Result<void> connect(int fd, const SocketAddress& address, Timeout timeout);

enum class Direction { send, receive };
// A zero or negative time-out is refused with std::errc::invalid_argument: the socket layer would read
// it as "wait forever".
[[nodiscard]] Result<void> set_timeout(int fd, Direction direction, Timeout timeout);
// Sends each piece as soon as it is written.
void set_no_delay(int fd);
// Ends the connection both ways, for every descriptor of the socket: whoever
// reads or polls it sees its end at once.
void shut_down(int fd);

// Send and receive; an expired time-out is reported as std::errc::timed_out.
[[nodiscard]] Result<void> send_all(int fd, std::string_view bytes);
[[nodiscard]] Result<std::size_t> receive_some(int fd, std::span<char> buffer);

}  // namespace zelm::platform::sys
