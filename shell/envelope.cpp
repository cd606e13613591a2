/*
 * Turns a parsed request into a command call, and a command's result into the key and value of its
 * reply.
 */
#include "shell/envelope.hpp"

#include <utility>
#include <variant>

namespace zelm::shell {

std::expected<Call, std::string> decode_call(json::Value& request) {
  if (!request.is_object()) return std::unexpected(std::string("invalid request: expected a JSON object"));
  const auto command = request.find("command");
  if (command == request.end() || !command->is_string())
    return std::unexpected(std::string("invalid request: `command` must be a string"));
  const auto args = request.find("args");
  // The bridge itself refuses arguments that are neither an object nor null.
  return Call{.command = command->get<std::string>(),
              .args = args == request.end() ? json::Value(nullptr) : std::move(*args)};
}

Reply reply_of(CommandResult result) {
  if (result) return {"ok", std::move(*result)};
  if (const auto* core = std::get_if<CoreError>(&result.error())) return {"error", core->to_json()};
  // An error that is not a CoreError is a Rejection, sent as its bare text.
  return {"error", std::get<Rejection>(result.error()).text};
}

}  // namespace zelm::shell
