#pragma once

// The values a supervisor answers with: why a start failed, the control status, the worker operations'
// view and the keeper's view, and the default grace period of a stop.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error/error.hpp"
#include "json/json.hpp"
#include "policy/gate.hpp"
#include "supervisor/machine.hpp"

namespace zelm::supervisor {

// How long a stopping worker is given to exit on its own before SIGKILL,
// unless the owner's command names another grace period.
inline constexpr std::uint64_t default_grace_ms = 5000;

// Why a start failed when the gate allowed it: the data folder could not be laid out, or the process could
// not be launched.
enum class LaunchFailure { spawn_failed, data_dir };
// The gate's refusal or a failure of the start itself.
using SpawnErrorKind = std::variant<LaunchFailure, policy::RefusalKind>;
// The refusal's code, "SPAWN_FAILED" or "DATA_DIR".
[[nodiscard]] std::string_view code_of(const SpawnErrorKind& kind);
using SpawnError = error::Error<SpawnErrorKind>;
// The message of a start that failed after the gate allowed it: "cannot start sidecar: " + detail.
[[nodiscard]] std::string start_failed_text(std::string_view detail);

// The supervisor's own view, as coreStatus answers it.
struct ControlStatus {
  std::string id;
  State state = State::starting;
  std::uint32_t restarts = 0;
  std::uint32_t attempts = 0;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> last_error;
  std::optional<std::string> log_path;  // display form

  // Every key present, absent values as null, in the documented order.
  [[nodiscard]] json::Ordered to_json() const;
  bool operator==(const ControlStatus&) const = default;
};

// What the worker operations (status, chat, revoke) need, copied under the lock so that no network exchange
// ever runs while it is held.
struct WorkerView {
  State state = State::starting;
  std::optional<std::uint16_t> status_port;
  std::optional<std::string> status_token;
  std::uint32_t restarts = 0;
  std::optional<std::string> last_error;
  std::uint32_t attempts = 0;
};

// What the keeper of the limits reads of a supervisor.
struct LimitsView {
  State state = State::starting;
  // The owner's last request; the keeper's own pause counts as none.
  Request owner = Request::none;
  bool held = false;
  bool operator==(const LimitsView&) const = default;
};

}  // namespace zelm::supervisor
