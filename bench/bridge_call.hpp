#pragma once

// One command through the bridge, waited for: what the headless server does
// for one request; and the stand-in worker started through the bridge.

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "shell/bridge.hpp"
#include "zelm/testing/bench.hpp"

namespace zelm::bench {

inline shell::CommandResult call(shell::Bridge& bridge, const std::string& command, json::Value args) {
  return bridge.call(command, std::move(args));
}

// Starts the stand-in worker through spawnSidecar with `env` added to its
// environment, then polls sidecarStatus, as the panel does, until its view
// satisfies `ready`; ends the run when that takes over 20 seconds.
template <class Ready>
void start_worker(shell::Bridge& bridge, json::Value env, Ready ready) {
  if (!call(bridge, "spawnSidecar", json::Value{{"env", std::move(env)}})) {
    testing::die("spawnSidecar failed (is ravilo-worker built beside this benchmark?)");
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    auto view = call(bridge, "sidecarStatus", json::Value::object());
    if (view && ready(*view)) return;
    if (std::chrono::steady_clock::now() >= deadline) testing::die("the worker never answered its status");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace zelm::bench
