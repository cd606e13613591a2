#pragma once

// One command through the bridge, waited for: what the headless server does
// for one request.

#include <string>
#include <utility>

#include "bridge.hpp"

namespace zelm::bench {

inline shell::CommandResult call(shell::Bridge& bridge, const std::string& command, json::Value args) {
  return bridge.call(command, std::move(args));
}

}  // namespace zelm::bench
