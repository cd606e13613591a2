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
#include "status/status.hpp"

namespace zelm::shell {
namespace {

// A whole status exchange with a slow worker (the connect, then a write and a read) at the most; the
// history is answered as it stands after that.
constexpr std::chrono::milliseconds history_refresh_timeout = 3 * status::status_timeout;

CommandResult history_command(AppState& state, const Args& args) {
  auto name = ZELM_TRY(args.required_string("range"));
  const auto range = history::range_from_name(name);
  if (!range) {
    return std::unexpected(args.reject("range", R"(expected "day", "48h", "week", "month" or "year")"));
  }
  // The chart agrees with the worker's counters on the Status screen: the worker is read again first.
  state.history.refresh(history_refresh_timeout);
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
  // Reading the worker first may take a moment: on the pool, as the next one.
  table.add("history", {Mode::blocking, history_command});
  // Walking the model cache and loading the GPU library may take a moment:
  // on the pool, so that no other command waits for it.
  table.add("resourceUsage", {Mode::blocking, resource_usage});
}

}  // namespace zelm::shell
