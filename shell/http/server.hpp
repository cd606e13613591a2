#pragma once

// The headless server: the page files and POST /api/invoke on 127.0.0.1,
// behind the checks of request_check.hpp. Every connection is served on a
// thread of its own, which waits for the bridge's answer to a call (and may
// run a synchronous command itself), so a slow command holds up only the
// connection that asked for it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "shell/bridge.hpp"

namespace zelm::shell::http {

inline constexpr std::uint16_t default_port = 7420;
inline constexpr std::size_t max_body_bytes = 1024 * 1024;
// An idle or slow connection is closed after this long without progress.
inline constexpr unsigned connection_timeout_seconds = 30;

struct ServerOptions {
  std::uint16_t port = default_port;  // 0: a free port the system picks
  std::string token;                  // 64 hex digits
  unsigned timeout_seconds = connection_timeout_seconds;
};

class Server {
 public:
  // Listens on 127.0.0.1; the failure names the address and the cause.
  [[nodiscard]] static std::expected<std::unique_ptr<Server>, std::string> start(Bridge& bridge,
                                                                                 ServerOptions options);
  ~Server();  // stops the server, closing every connection
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  [[nodiscard]] std::uint16_t port() const;

  // From now on no connection is accepted and a new call is answered 503.
  void begin_close();
  // Waits until every call already passed to the bridge has had its reply
  // sent (the bridge must have answered them all; see Bridge::drain), at
  // most `limit`.
  void wait_replies_sent(std::chrono::milliseconds limit);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelm::shell::http
