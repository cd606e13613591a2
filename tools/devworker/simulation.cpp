/*
 * Derives a worker's state, counters and wallet purely from elapsed time. The time runs through a
 * fixed 6000 ms cycle of IDLE 2000, RESERVED 500, LOADING 1000 and EXECUTING 2500, and job n
 * completes n cycles after start. Days are UTC wall-clock days found by floor division, so today's
 * earnings and ChatAllowance both roll over at UTC midnight. ChatAllowance alone keeps mutable
 * state, guarded by its mutex.
 */
#include "simulation.hpp"

#include <cstdio>
#include <ctime>
#include <string>

namespace zelm::devworker {
namespace {

constexpr std::int64_t ms_per_day = 86'400'000;

std::int64_t utc_day(std::int64_t wall_ms) {
  // Floor division, so times before 1970 fall in earlier days: -1 ms gives day -1, not 0.
  return wall_ms >= 0 ? wall_ms / ms_per_day : (wall_ms - ms_per_day + 1) / ms_per_day;
}

std::string job_id(std::uint64_t job) { return "job-" + std::to_string(job); }

// Wall-clock time at which job `job` (1-based) completed.
std::int64_t completed_at(std::uint64_t job, std::int64_t start_wall_ms) {
  return start_wall_ms + static_cast<std::int64_t>(job * cycle_ms);
}

}  // namespace

const char* state_at(std::uint64_t elapsed_ms) {
  // Example: 3200 ms is past IDLE (2000) and RESERVED (500), leaving it 700 ms into LOADING.
  std::uint64_t t = elapsed_ms % cycle_ms;
  if (t < idle_ms) return "IDLE";
  t -= idle_ms;
  if (t < reserved_ms) return "RESERVED";
  t -= reserved_ms;
  if (t < loading_ms) return "LOADING";
  return "EXECUTING";
}

std::uint64_t ms_until_next_state(std::uint64_t elapsed_ms) {
  const std::uint64_t t = elapsed_ms % cycle_ms;
  for (std::uint64_t boundary :
       {idle_ms, idle_ms + reserved_ms, idle_ms + reserved_ms + loading_ms, cycle_ms}) {
    if (t < boundary) return boundary - t;
  }
  return cycle_ms - t;
}

std::string iso_utc(std::int64_t wall_ms) {
  std::int64_t day = utc_day(wall_ms);
  // in_day always falls in [0, 86400000), so the milliseconds stay non-negative: -1 gives
  // 1969-12-31T23:59:59.999Z.
  std::int64_t in_day = wall_ms - day * ms_per_day;
  std::time_t seconds = static_cast<std::time_t>(day * 86'400 + in_day / 1000);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char buffer[40];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(in_day % 1000));
  return std::string(buffer) + millis;
}

nlohmann::ordered_json status_at(const SimulationSettings& settings, std::uint64_t elapsed_ms,
                                 std::int64_t start_wall_ms) {
  const std::uint64_t completed = elapsed_ms / cycle_ms;
  const std::uint64_t in_cycle = elapsed_ms % cycle_ms;
  const std::string state = state_at(elapsed_ms);
  const bool busy = in_cycle >= idle_ms;
  // The model appears from the first job's LOADING phase onward and stays after that.
  const bool model_touched = completed > 0 || in_cycle >= idle_ms + reserved_ms;
  const std::uint64_t exec_start = idle_ms + reserved_ms + loading_ms;
  // Executing produces 48 tokens per second. A finished job adds 120, and 5000 ms elapsed shows 72
  // running tokens.
  const std::uint64_t running_tokens =
      in_cycle >= exec_start ? (in_cycle - exec_start) * tokens_per_second / 1000 : 0;
  const std::uint64_t tokens_per_job = executing_ms * tokens_per_second / 1000;

  nlohmann::ordered_json out;
  // A pinned state only changes the state name; job, counters and wallet still follow the cycle.
  out["state"] = settings.pinned_state.value_or(state);
  if (busy) {
    out["jobId"] = job_id(completed + 1);
  } else {
    out["jobId"] = nullptr;
  }
  if (model_touched) out["model"] = settings.model;
  out["jobsCompleted"] = completed;
  out["tokensProduced"] = completed * tokens_per_job + running_tokens;
  out["uptimeMs"] = elapsed_ms;
  if (!settings.wallet) {
    out["wallet"] = nullptr;
    return out;
  }

  const std::int64_t now_wall = start_wall_ms + static_cast<std::int64_t>(elapsed_ms);
  const std::int64_t today = utc_day(now_wall);
  // The bonus counts toward today only if the start fell on the current UTC day. The loop then
  // adds 25 per job, going back from the newest, while completions stay on today.
  std::int64_t earned_today = utc_day(start_wall_ms) == today ? enrollment_bonus_units : 0;
  // Rewards of today: the jobs completed since the start of the current UTC day.
  for (std::uint64_t job = completed; job >= 1; --job) {
    if (utc_day(completed_at(job, start_wall_ms)) != today) break;
    earned_today += reward_units;
  }
  const std::int64_t lifetime = enrollment_bonus_units + static_cast<std::int64_t>(completed) * reward_units;

  nlohmann::ordered_json recent = nlohmann::ordered_json::array();
  // Newest first, at most five. Event ids are job + 1 because evt-1 is the bonus: with 3 jobs the
  // list is evt-4, evt-3, evt-2, then evt-1.
  for (std::uint64_t job = completed; job >= 1 && recent.size() < recent_events; --job) {
    nlohmann::ordered_json event;
    event["id"] = "evt-" + std::to_string(job + 1);
    event["kind"] = "job_reward";
    event["amountUnits"] = reward_units;
    event["jobId"] = job_id(job);
    event["modelKey"] = settings.model;
    event["createdAt"] = iso_utc(completed_at(job, start_wall_ms));
    recent.push_back(std::move(event));
  }
  // The bonus event appears only while fewer than five jobs have completed.
  if (recent.size() < recent_events) {
    nlohmann::ordered_json bonus;
    bonus["id"] = "evt-1";
    bonus["kind"] = "enrollment_bonus";
    bonus["amountUnits"] = enrollment_bonus_units;
    bonus["jobId"] = nullptr;
    bonus["createdAt"] = iso_utc(start_wall_ms);
    recent.push_back(std::move(bonus));
  }

  nlohmann::ordered_json wallet;
  wallet["currency"] = "ZELM";
  wallet["spendable"] = false;
  wallet["beta"] = true;
  wallet["balanceUnits"] = lifetime;
  wallet["todayEarnedUnits"] = earned_today;
  wallet["lifetimeEarnedUnits"] = lifetime;
  wallet["recent"] = std::move(recent);
  out["wallet"] = std::move(wallet);
  return out;
}

std::optional<std::uint64_t> ChatAllowance::take(std::int64_t wall_ms) {
  std::lock_guard lock(mutex_);
  std::int64_t day = utc_day(wall_ms);
  if (day != day_) {
    day_ = day;
    used_ = 0;
  }
  if (used_ >= limit_) return std::nullopt;
  ++used_;
  // Returns what remains after this use. With limit 10 the first call gives 9, the tenth 0, and
  // the eleventh nothing; a limit of 0 always gives nothing.
  return limit_ - used_;
}

}  // namespace zelm::devworker
