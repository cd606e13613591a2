#pragma once

// What the worker answers on GET /status, POST /chat and POST /revoke.

#include <cstdint>
#include <string>

#include "config.hpp"
#include "http_message.hpp"
#include "simulation.hpp"

namespace zelm::devworker {

enum class Route { status, chat, revoke, other };

[[nodiscard]] Route route_of(const Request& request);

// Whether a transport fault applies to this route.
[[nodiscard]] bool faults_apply(const RouteSet& routes, Route route);

class Api {
 public:
  // `clock_ms` gives milliseconds since start and wall-clock milliseconds.
  Api(const Config& config, std::int64_t start_wall_ms);

  // Answers one request arriving `elapsed_ms` after start.
  [[nodiscard]] Reply handle(const Request& request, std::uint64_t elapsed_ms);

 private:
  Reply status(std::uint64_t elapsed_ms) const;
  Reply chat(const Request& request, std::uint64_t elapsed_ms);

  const Config& config_;
  SimulationSettings settings_;
  std::int64_t start_wall_ms_;
  ChatAllowance allowance_;
};

[[nodiscard]] std::string error_body(const std::string& code, const std::string& message);

}  // namespace zelm::devworker
