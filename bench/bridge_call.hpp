#pragma once

// One command through the bridge, waited for: what a transport does for one
// request line.

#include <future>
#include <string>
#include <utility>

#include "bridge.hpp"

namespace zelm::bench {

inline shell::CommandResult call(shell::Bridge& bridge, const std::string& command, json::Value args) {
  std::promise<shell::CommandResult> done;
  auto future = done.get_future();
  bridge.submit(command, std::move(args), [&done](shell::CommandResult r) { done.set_value(std::move(r)); });
  return future.get();
}

}  // namespace zelm::bench
