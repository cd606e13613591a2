#pragma once

// The table of named commands and the decoding of their JSON arguments.
//
// A command answers a JSON value, or fails with a CoreError (the command body
// failed) or a Rejection (the call never reached the body: an unknown name or
// arguments of the wrong shape). Each area of the core registers its
// commands from its own commands_<area>.cpp through a register_* function
// listed in commands.hpp.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/json.hpp"
#include "shell/core_error.hpp"
#include "supervisor/supervisor.hpp"

namespace zelm::shell {

struct AppState;

using supervisor::default_grace_ms;
// The longest grace period a command may ask for: a stop holds up every
// later command meanwhile.
inline constexpr std::uint64_t max_grace_ms = 60000;

// A plain text with which the bridge refuses a call before its body runs.
struct Rejection {
  std::string text;
  bool operator==(const Rejection&) const = default;
};

using Failure = std::variant<CoreError, Rejection>;
using CommandResult = std::expected<json::Ordered, Failure>;

// Read-only view of one call's arguments. JSON null counts as absent; keys a
// command does not define are ignored. Every getter fails with a Rejection
// naming the command and the argument.
class Args {
 public:
  Args(std::string_view command, const json::Value& object) : command_(command), object_(object) {}

  [[nodiscard]] std::expected<std::string, Rejection> required_string(std::string_view key) const;
  [[nodiscard]] std::expected<std::optional<std::string>, Rejection> optional_string(
      std::string_view key) const;
  [[nodiscard]] std::expected<std::optional<std::uint64_t>, Rejection> optional_u64(
      std::string_view key) const;
  // The grace period of a stop, `graceMs`: default_grace_ms when absent, and
  // never above max_grace_ms (a stop holds up every later command meanwhile).
  [[nodiscard]] std::expected<std::uint64_t, Rejection> grace_ms() const;
  [[nodiscard]] std::expected<std::optional<bool>, Rejection> optional_bool(std::string_view key) const;
  // The raw value of a required argument (present and not null).
  [[nodiscard]] std::expected<std::reference_wrapper<const json::Value>, Rejection> required(
      std::string_view key) const;
  // The raw value of an optional argument, nullptr when absent or null.
  [[nodiscard]] const json::Value* optional(std::string_view key) const;

  // "invalid args `<key>` for command `<command>`: <why>"
  [[nodiscard]] Rejection reject(std::string_view key, std::string_view why) const;

  [[nodiscard]] std::string_view command() const { return command_; }

 private:
  std::string_view command_;
  const json::Value& object_;
};

// How the bridge runs a command.
enum class Mode {
  // Changes state: one at a time, in arrival order, on the command lane.
  synchronous,
  // Only reads state, from memory or a small file of the data folder, and
  // answers at once: it never waits behind the command lane (a status read
  // during a long stop), and may run on a transport's own thread.
  read,
  // Only reads, but through something that may keep it up to a time-out (the
  // worker's status, a file the caller names): never behind the command lane,
  // never on a transport's own thread.
  slow_read,
  // Waits long on the worker (the chat): on the pool, so that it holds up
  // nothing else.
  blocking,
};

using Handler = std::function<CommandResult(AppState&, const Args&)>;

struct Command {
  Mode mode = Mode::synchronous;
  Handler run;
};

class CommandTable {
 public:
  void add(std::string name, Command command);
  [[nodiscard]] const Command* find(std::string_view name) const;

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

// A short description of a JSON value's type for rejection texts: "a string", "a negative number", "null"…
[[nodiscard]] std::string type_of(const json::Value& v);

// "unknown command `<name>`"
[[nodiscard]] Rejection unknown_command(std::string_view name);

// Shorthand for handlers: a text result, and a null result.
[[nodiscard]] inline CommandResult ok_text(std::string text) { return json::Ordered(std::move(text)); }
[[nodiscard]] inline CommandResult ok_null() { return json::Ordered(nullptr); }

}  // namespace zelm::shell
