/*
 * Decodes one command call's JSON arguments into typed values and keeps the map from names to
 * commands. Every Args getter goes through optional, which treats a non-object argument value and
 * a null entry as absent. The required and typed getters build on optional and turn each mismatch
 * into a Rejection via reject, with type_of naming what was found. The table lookup and
 * unknown_command give the dispatcher either its Command or its refusal.
 */
#include "shell/command_table.hpp"

#include "json/json.hpp"

namespace zelm::shell {

// Checks run in order: floats come before integers, and unsigned integers are excluded before
// get<std::int64_t>. So -3 gives "a negative number", 7 gives "a number" and 1.5 gives "a
// fractional number".
std::string type_of(const json::Value& v) {
  if (v.is_null()) return "null";
  if (v.is_number_float()) return "a fractional number";
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0)
    return "a negative number";
  if (v.is_number()) return "a number";
  return std::string(v.is_string()    ? "a string"
                     : v.is_boolean() ? "a boolean"
                     : v.is_array()   ? "an array"
                                      : "an object");
}

Rejection Args::reject(std::string_view key, std::string_view why) const {
  return Rejection{"invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
                   "`: " + std::string(why)};
}

// A non-object argument value makes every key absent, so each required key then fails with
// "missing required key".
const json::Value* Args::optional(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  const auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

std::expected<std::reference_wrapper<const json::Value>, Rejection> Args::required(
    std::string_view key) const {
  if (const json::Value* v = optional(key)) return std::cref(*v);
  return std::unexpected(reject(key, "missing required key"));
}

std::expected<std::string, Rejection> Args::required_string(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  // For example, "range": 5 in history gives "invalid args `range` for command `history`: expected
  // a string, got a number".
  if (!v->get().is_string()) return std::unexpected(reject(key, "expected a string, got " + type_of(*v)));
  return v->get().get<std::string>();
}

std::expected<std::optional<std::string>, Rejection> Args::optional_string(std::string_view key) const {
  const json::Value* v = optional(key);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(reject(key, "expected a string, got " + type_of(*v)));
  return v->get<std::string>();
}

std::expected<std::optional<std::uint64_t>, Rejection> Args::optional_u64(std::string_view key) const {
  const json::Value* v = optional(key);
  if (!v) return std::optional<std::uint64_t>();
  if (auto u = json::as_u64(*v)) return std::optional<std::uint64_t>(*u);
  return std::unexpected(reject(key, "expected an unsigned integer, got " + type_of(*v)));
}

// Absent or null gives default_grace_ms. Only values above max_grace_ms fail, so 60000 passes and
// 60001 is refused.
std::expected<std::uint64_t, Rejection> Args::grace_ms() const {
  auto grace = optional_u64("graceMs");
  if (!grace) return std::unexpected(grace.error());
  if (!*grace) return default_grace_ms;
  if (**grace > max_grace_ms)
    return std::unexpected(reject("graceMs", "expected at most " + std::to_string(max_grace_ms) +
                                                 " milliseconds, got " + std::to_string(**grace)));
  return **grace;
}

std::expected<std::optional<bool>, Rejection> Args::optional_bool(std::string_view key) const {
  const json::Value* v = optional(key);
  if (!v) return std::optional<bool>();
  if (!v->is_boolean()) return std::unexpected(reject(key, "expected a boolean, got " + type_of(*v)));
  return v->get<bool>();
}

// Adding a name twice keeps only the later command.
void CommandTable::add(std::string name, Command command) { commands_[std::move(name)] = std::move(command); }

// The transparent std::less<> lets a string_view be looked up without building a std::string.
const Command* CommandTable::find(std::string_view name) const {
  const auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

Rejection unknown_command(std::string_view name) {
  return Rejection{"unknown command `" + std::string(name) + "`"};
}

}  // namespace zelm::shell
