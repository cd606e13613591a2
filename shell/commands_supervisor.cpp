// The worker's lifecycle commands: spawnSidecar, killSidecar, pauseSidecar,
// resumeSidecar and coreStatus.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "json/json.hpp"
#include "paths/paths.hpp"
#include "platform/sys.hpp"
#include "policy/policy.hpp"
#include "shell/app_state.hpp"
#include "shell/commands.hpp"
#include "supervisor/launch.hpp"
#include "supervisor/supervisor.hpp"

namespace zelm::shell {
namespace {

std::string kind_of(const json::Value& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number()) return "a number";
  if (v.is_string()) return "a string";
  if (v.is_array()) return "an array";
  return "an object";
}

// The name as a JSON string, for rejection texts.
std::string quoted(const std::string& name) {
  return json::Value(name).dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

// `env`: an object whose values are all strings. Names that a process
// environment cannot hold as given ("=" or NUL inside, or empty) and values
// with a NUL are refused too: passed on they would set some other variable
// or be cut short.
std::expected<std::map<std::string, std::string>, Rejection> decode_env(const Args& args) {
  auto value = args.required("env");
  if (!value) return std::unexpected(value.error());
  const json::Value& env = value->get();
  if (!env.is_object()) {
    return std::unexpected(args.reject("env", "expected an object of strings, got " + kind_of(env)));
  }
  std::map<std::string, std::string> out;
  for (const auto& [name, v] : env.items()) {
    if (!v.is_string()) {
      return std::unexpected(
          args.reject("env", "expected a string for " + quoted(name) + ", got " + kind_of(v)));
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

std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

CommandResult spawn_sidecar(AppState& state, const Args& args) {
  auto env = decode_env(args);
  if (!env) return std::unexpected(env.error());
  // true: a refusal for active hours or idle time gives a worker that waits
  // ("PAUSED") and starts when the limits allow.
  auto wait_for_limits = args.optional_bool("waitForLimits");
  if (!wait_for_limits) return std::unexpected(wait_for_limits.error());

  const std::filesystem::path& folder = state.data_folder;
  if (auto layout = paths::ensure_layout(folder); !layout) {
    return std::unexpected(CoreError::make("DATA_DIR", paths::layout_failure_text(layout.error())));
  }
  auto saved = policy::read_policy(folder);
  if (!saved) return std::unexpected(to_core_error(saved.error()));
  auto program = supervisor::find_worker_program(environment_value("RAVILO_SIDECAR_BIN"),
                                                 platform::sys::own_executable_path());
  if (!program) return std::unexpected(CoreError::make("SIDECAR_NOT_FOUND", program.error()));

  // From here on the previous workers are gone, whatever happens next.
  std::map<std::string, std::shared_ptr<supervisor::Supervisor>> previous;
  {
    std::lock_guard lock(state.supervisors_mutex);
    previous.swap(state.supervisors);
  }
  for (auto& [handle, old] : previous) {
    old->kill(default_grace_ms);
    old.reset();
  }
  previous.clear();

  supervisor::Config config;
  config.idle_source = policy::MeasureIdleNow{};
  config.data_folder = folder;
  config.program = std::move(*program);
  config.policy = std::move(*saved);
  config.env = std::move(*env);
  config.backoff_base_ms = 250;
  config.backoff_max_ms = 8000;
  config.max_restarts = 5;
  config.on_change = state.worker_changes.listener();
  auto spawned = wait_for_limits->value_or(false) ? state.keeper.spawn(std::move(config))
                                                  : supervisor::Supervisor::spawn(std::move(config));
  if (!spawned) return std::unexpected(to_core_error(spawned.error()));

  const std::string handle = (*spawned)->id();
  {
    std::lock_guard lock(state.supervisors_mutex);
    state.supervisors.emplace(handle, std::move(*spawned));
  }
  {
    std::lock_guard lock(state.current_handle_mutex);
    state.current_handle = handle;
  }
  return ok_text(handle);
}

// killSidecar and pauseSidecar: `handle`, then `graceMs`.
template <class Stop>
CommandResult stop_command(AppState& state, const Args& args, Stop stop) {
  auto handle = args.optional_string("handle");
  if (!handle) return std::unexpected(handle.error());
  auto grace = args.grace_ms();
  if (!grace) return std::unexpected(grace.error());
  if (auto s = supervisor_for(state, *handle)) stop(*s, *grace);
  state.keeper.owner_acted();
  return ok_null();
}

CommandResult resume_sidecar(AppState& state, const Args& args) {
  auto handle = args.optional_string("handle");
  if (!handle) return std::unexpected(handle.error());
  auto s = supervisor_for(state, *handle);
  if (!s) return ok_null();
  auto resumed = s->resume();
  state.keeper.owner_acted();
  if (!resumed) return std::unexpected(to_core_error(resumed.error()));
  return ok_null();
}

CommandResult core_status(AppState& state, const Args& args) {
  auto handle = args.optional_string("handle");
  if (!handle) return std::unexpected(handle.error());
  return control_status_json(supervisor_for(state, *handle).get());
}

}  // namespace

json::Ordered control_status_json(const supervisor::Supervisor* supervisor) {
  if (supervisor == nullptr) return nullptr;
  return supervisor->control_status().to_json();
}

void register_supervisor_commands(CommandTable& table) {
  table.add("spawnSidecar", {Mode::synchronous, spawn_sidecar});
  table.add("killSidecar", {Mode::synchronous, [](AppState& state, const Args& args) {
                              return stop_command(
                                  state, args,
                                  [](supervisor::Supervisor& s, std::uint64_t grace) { s.kill(grace); });
                            }});
  table.add("pauseSidecar", {Mode::synchronous, [](AppState& state, const Args& args) {
                               return stop_command(
                                   state, args,
                                   [](supervisor::Supervisor& s, std::uint64_t grace) { s.pause(grace); });
                             }});
  table.add("resumeSidecar", {Mode::synchronous, resume_sidecar});
  table.add("coreStatus", {Mode::read, core_status});
}

}  // namespace zelm::shell
