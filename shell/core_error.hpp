#pragma once

// The error envelope of every command, and the one conversion of each core module's error into it.

#include <string>

#include "error/error.hpp"
#include "json/json.hpp"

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

// Each module error keeps its own code (a module may send every failure of a
// kind under one code, as policy and control-plane failures are) and message.
template <typename Kind>
[[nodiscard]] CoreError to_core_error(const error::Error<Kind>& error) {
  return CoreError::make(std::string(error.code()), error.message);
}

}  // namespace zelm::shell
