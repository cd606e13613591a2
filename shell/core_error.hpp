#pragma once

#include <string>

#include "json/json.hpp"

namespace zelm::shell {

// The error envelope of every command: exactly `code` then `message`.
struct CoreError {
  std::string code;     // stable UPPER_SNAKE_CASE identifier
  std::string message;  // owner-facing sentence or technical text

  static CoreError make(std::string code, std::string message) {
    return {std::move(code), std::move(message)};
  }
  [[nodiscard]] json::Ordered to_json() const { return json::Ordered{{"code", code}, {"message", message}}; }
  bool operator==(const CoreError&) const = default;
};

}  // namespace zelm::shell
