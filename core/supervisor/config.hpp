#pragma once

// The launch configuration of a supervisor, fixed when it is created.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "policy/gate.hpp"
#include "supervisor/changes.hpp"
#include "supervisor/machine.hpp"

namespace zelm::supervisor {

struct Config {
  policy::IdleSource idle_source = policy::MeasureIdleNow{};
  std::filesystem::path data_folder;
  std::filesystem::path program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir;  // absent: our own
  std::optional<policy::Policy> policy;              // absent: the gate allows
  std::map<std::string, std::string> env;            // base environment of every launch
  std::uint64_t backoff_base_ms = 250;
  std::uint64_t backoff_max_ms = 8000;
  std::uint32_t max_restarts = 5;
  std::optional<policy::LocalMoment> moment_override;
  // A process that ran at least this long before an unexpected exit has
  // earned a fresh restart budget.
  std::uint64_t long_run_ms = 60000;
  // Where status tokens are read from.
  std::filesystem::path random_source = "/dev/urandom";
  // Called after every event the state machine answers, and after a revocation the worker confirmed, with
  // the supervisor's lock held: it may only take note and hand the change on. None when empty.
  ChangeListener on_change = {};
};

// The restart rules of the state machine, from the configuration.
[[nodiscard]] inline RestartRules restart_rules(const Config& config) {
  return {config.backoff_base_ms, config.backoff_max_ms, config.max_restarts};
}

}  // namespace zelm::supervisor
