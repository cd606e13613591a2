#pragma once

// The loopback listener: one thread accepts, one thread per connection reads
// the request, answers it (with whatever faults are switched on) and closes.

#include <cstdint>
#include <expected>
#include <string>

#include "api.hpp"
#include "config.hpp"

namespace zelm::devworker {

class Server {
 public:
  Server(const Config& config, Api& api, std::uint64_t start_ns);

  // Binds 127.0.0.1 on a port the system picks and starts accepting.
  std::expected<std::uint16_t, std::string> start();

 private:
  void accept_loop();
  void serve(int fd);
  void answer(int fd, const Request& request);

  const Config& config_;
  Api& api_;
  std::uint64_t start_ns_;
  int listener_ = -1;
};

}  // namespace zelm::devworker
