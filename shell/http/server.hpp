#pragma once

// The headless server: the page files and POST /api/invoke on 127.0.0.1,
// behind the checks of request_check.hpp. A few threads of the server
// library poll every connection; a read is answered on them at once, and
// every other call runs on the bridge's threads while its connection is set
// aside, so no command ever holds up another connection. Slow or surplus
// clients are dropped by the rules of connection_guard.hpp.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "shell/bridge.hpp"

namespace zelm::shell::http {

inline constexpr std::uint16_t default_port = 7420;
inline constexpr std::size_t max_body_bytes = 1024 * 1024;

struct ServerOptions {
  std::uint16_t port = default_port;  // 0: a free port the system picks
  std::string token;                  // the shape of token.hpp; any other is refused
  // Each request must arrive whole within this time of the connection's
  // opening or its previous answer, however its bytes trickle in.
  std::chrono::milliseconds request_time = std::chrono::seconds(10);
  // Connections open at once, in all and from one address; beyond them the
  // oldest that run no call are closed to make room.
  std::size_t max_connections = 256;
  std::size_t max_per_address = 128;
  unsigned threads = 1;  // the server library's polling threads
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
