#pragma once

// The error envelope of every command, and the one conversion of each core module's error into it.

#include <string>

#include "chat/chat.hpp"
#include "json/json.hpp"
#include "keeper/contribution.hpp"
#include "keeper/control_plane.hpp"
#include "policy/policy.hpp"
#include "revoke/revoke.hpp"
#include "supervisor/supervisor.hpp"

namespace zelm::shell {

// Exactly `code` then `message`.
struct CoreError {
  std::string code;     // stable UPPER_SNAKE_CASE identifier
  std::string message;  // owner-facing sentence or technical text

  static CoreError make(std::string code, std::string message) {
    return {std::move(code), std::move(message)};
  }
  [[nodiscard]] json::Ordered to_json() const { return json::Ordered{{"code", code}, {"message", message}}; }
  bool operator==(const CoreError&) const = default;
};

// Each module error keeps its own code and message.
[[nodiscard]] inline CoreError to_core_error(const supervisor::SpawnError& error) {
  return CoreError::make(std::string(error.code()), error.message);
}
[[nodiscard]] inline CoreError to_core_error(const chat::ChatError& error) {
  return CoreError::make(std::string(error.code()), error.message);
}
[[nodiscard]] inline CoreError to_core_error(const revoke::RevokeError& error) {
  return CoreError::make(std::string(error.code()), error.message);
}
[[nodiscard]] inline CoreError to_core_error(const keeper::ActionError& error) {
  return CoreError::make(std::string(error.code()), error.message);
}
// Every control-plane failure is sent as "CONTROL_PLANE_INVALID".
[[nodiscard]] inline CoreError to_core_error(const keeper::ControlPlaneError& error) {
  return CoreError::make(std::string(error.code()), error.message);
}
// Every policy failure is sent as "POLICY_INVALID".
[[nodiscard]] inline CoreError to_core_error(const policy::PolicyError& error) {
  return CoreError::make(std::string(error.code()), error.message);
}

}  // namespace zelm::shell
