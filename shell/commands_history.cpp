// What the computer did and what it costs: the work history (history) and
// the worker's use of the machine against the owner's budgets
// (resourceUsage).

#include "error/try.hpp"
#include "history/ledger.hpp"
#include "paths/paths.hpp"
#include "policy/policy.hpp"
#include "resources/resources.hpp"
#include "shell/app_state.hpp"
#include "shell/commands.hpp"

namespace zelm::shell {
namespace {

CommandResult history_command(AppState& state, const Args& args) {
  auto name = ZELM_TRY(args.required_string("range"));
  const auto range = history::range_from_name(name);
  if (!range) {
    return std::unexpected(args.reject("range", R"(expected "day", "48h", "week", "month" or "year")"));
  }
  return history::to_json(*range, state.history.query(*range));
}

CommandResult resource_usage(AppState& state, const Args&) {
  // The budgets are the saved limits, as the Limits screen shows them.
  auto saved = policy::read_policy(state.data_folder);
  if (!saved) return std::unexpected(to_core_error(saved.error()));
  const policy::Policy limits = saved->value_or(policy::Policy{});
  std::optional<std::uint32_t> pid;
  if (const auto s = supervisor_for(state, std::nullopt)) pid = s->control_status().pid;
  return resources::to_json(state.meter.read({.pid = pid,
                                              .model_cache = state.data_folder / paths::model_cache_dir,
                                              .quota_bytes = limits.model_storage_quota_bytes,
                                              .vram_budget_mib = limits.vram_budget_mib}));
}

}  // namespace

void register_history_commands(CommandTable& table) {
  table.add("history", {Mode::synchronous, history_command});
  // Walking the model cache and loading the GPU library may take a moment:
  // on the pool, so that no other command waits for it.
  table.add("resourceUsage", {Mode::blocking, resource_usage});
}

}  // namespace zelm::shell
