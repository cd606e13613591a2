#pragma once

// The one envelope every transport speaks: a call {"command": <name>,
// "args": {...}} in, a reply {"ok": <result>} or {"error": <CoreError object
// or rejection text>} out.

#include <expected>
#include <string>

#include "json/json.hpp"
#include "shell/command_table.hpp"

namespace zelm::shell {

struct Call {
  std::string command;
  json::Value args;  // an object, or null when the call has none
};

// Reads the command and arguments of a parsed request object; the failure is
// the text to answer, e.g. "invalid request: `command` must be a string".
[[nodiscard]] std::expected<Call, std::string> decode_call(json::Value& request);

// The reply's key ("ok" or "error") and value.
struct Reply {
  const char* key;
  json::Ordered value;
};
[[nodiscard]] Reply reply_of(CommandResult result);

}  // namespace zelm::shell
