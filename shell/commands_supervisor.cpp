// The worker's lifecycle commands: spawnSidecar, killSidecar, pauseSidecar,
// resumeSidecar, coreStatus and limitsStatus. The decisions are the core's
// (keeper::Contribution); these only decode and answer.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "error/try.hpp"
#include "json/json.hpp"
#include "shell/app_state.hpp"
#include "shell/commands.hpp"
#include "supervisor/launch.hpp"

namespace zelm::shell {
namespace {

// The name as a JSON string, for rejection texts.
std::string quoted(const std::string& name) {
  return json::Value(name).dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

// `env`: an object whose values are all strings. Names that a process
// environment cannot hold as given ("=" or NUL inside, or empty) and values
// with a NUL are refused too: passed on they would set some other variable
// or be cut short.
std::expected<std::map<std::string, std::string>, Rejection> decode_env(const Args& args) {
  auto value = ZELM_TRY(args.required("env"));
  const json::Value& env = value.get();
  if (!env.is_object()) {
    return std::unexpected(args.reject("env", "expected an object of strings, got " + type_of(env)));
  }
  std::map<std::string, std::string> out;
  for (const auto& [name, v] : env.items()) {
    if (!v.is_string()) {
      return std::unexpected(
          args.reject("env", "expected a string for " + quoted(name) + ", got " + type_of(v)));
    }
    if (const auto refusal = supervisor::env_name_refusal(name)) {
      return std::unexpected(args.reject("env", quoted(name) + " " + std::string(*refusal)));
    }
    auto text = v.get<std::string>();
    if (!supervisor::is_passable_env_value(text)) {
      return std::unexpected(
          args.reject("env", "the value for " + quoted(name) + " contains a NUL character"));
    }
    out.emplace(name, std::move(text));
  }
  return out;
}

CommandResult done(const std::expected<void, keeper::ActionError>& acted) {
  if (!acted) return std::unexpected(to_core_error(acted.error()));
  return ok_null();
}

CommandResult spawn_sidecar(AppState& state, const Args& args) {
  auto env = ZELM_TRY(decode_env(args));
  // true: a refusal for active hours or idle time gives a worker that waits
  // ("PAUSED") and starts when the limits allow.
  auto wait_for_limits = ZELM_TRY(args.optional_bool("waitForLimits"));
  auto handle = state.contribution.start(
      state.data_folder, {.env = std::move(env), .wait_for_limits = wait_for_limits.value_or(false)});
  if (!handle) return std::unexpected(to_core_error(handle.error()));
  return ok_text(*handle);
}

CommandResult kill_sidecar(AppState& state, const Args& args) {
  auto handle = ZELM_TRY(args.optional_string("handle"));
  auto grace = ZELM_TRY(args.grace_ms());
  return done(state.contribution.stop(state.data_folder, handle, grace));
}

CommandResult pause_sidecar(AppState& state, const Args& args) {
  auto handle = ZELM_TRY(args.optional_string("handle"));
  auto grace = ZELM_TRY(args.grace_ms());
  // `until`: milliseconds since the Unix epoch (UTC); absent: until resumed.
  auto until = ZELM_TRY(args.optional_u64("until"));
  if (until && *until > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(args.reject("until", "expected milliseconds since the Unix epoch"));
  }
  std::optional<std::int64_t> moment;
  if (until) moment = static_cast<std::int64_t>(*until);
  return done(state.contribution.pause(state.data_folder, handle, grace, moment));
}

CommandResult resume_sidecar(AppState& state, const Args& args) {
  auto handle = ZELM_TRY(args.optional_string("handle"));
  return done(state.contribution.resume(state.data_folder, handle));
}

CommandResult core_status(AppState& state, const Args& args) {
  auto handle = ZELM_TRY(args.optional_string("handle"));
  return control_status_json(supervisor_for(state, handle).get());
}

CommandResult limits_status(AppState& state, const Args&) {
  return state.contribution.limits_status(state.data_folder).to_json();
}

}  // namespace

json::Ordered control_status_json(const supervisor::Supervisor* supervisor) {
  if (supervisor == nullptr) return nullptr;
  return supervisor->control_status().to_json();
}

void register_supervisor_commands(CommandTable& table) {
  table.add("spawnSidecar", {Mode::synchronous, spawn_sidecar});
  table.add("killSidecar", {Mode::synchronous, kill_sidecar});
  table.add("pauseSidecar", {Mode::synchronous, pause_sidecar});
  table.add("resumeSidecar", {Mode::synchronous, resume_sidecar});
  table.add("coreStatus", {Mode::read, core_status});
  table.add("limitsStatus", {Mode::read, limits_status});
}

}  // namespace zelm::shell
