/*
 * Carries out the owner's contribution actions (start, stop, pause, resume, revoke, restore at
 * launch and the timed end of a pause) on a map of supervisors with one current handle. After most
 * actions it writes the owner's intent to the folder, so a later restore can repeat what was
 * chosen. Most actions hold lane_ so they run one at a time. mutex_ guards only the map, the
 * current handle, the observer, the generation counter and closing_, and it is never held while a
 * worker stops. plan asks keeper_ to call pause_ended when a timed pause ends.
 */
#include "keeper/contribution.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "error/try.hpp"
#include "keeper/control_plane.hpp"
#include "keeper/decide.hpp"
#include "keeper/worker_env.hpp"
#include "paths/paths.hpp"
#include "platform/sys.hpp"
#include "policy/gate.hpp"
#include "supervisor/launch.hpp"
#include "text/names.hpp"

namespace zelm::keeper {
namespace {

namespace fs = std::filesystem;
using supervisor::Supervisor;

ActionError failure(Failure kind, std::string message) { return {kind, std::move(message)}; }
ActionError from_spawn(const supervisor::SpawnError& error) { return {error.kind, error.message}; }

std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Enrollment is judged only by the device key being a regular file; any filesystem error counts as
// not enrolled.
bool enrolled_in(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / paths::device_key_file, ec);
}

// When the computer was enrolled, as far as the folder tells: the moment its credentials were written.
std::optional<std::int64_t> enrolled_since(const fs::path& folder) {
  // Gives milliseconds since the Unix epoch of the key file's last write, converted from the file
  // clock to the system clock. Any error gives nothing.
  if (!enrolled_in(folder)) return std::nullopt;
  std::error_code ec;
  const auto written = fs::last_write_time(folder / paths::device_key_file, ec);
  if (ec) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::file_clock::to_sys(written).time_since_epoch())
      .count();
}

// Everything a launch needs, read before any worker is touched: the folder laid out, the saved limits, the
// control-plane address and the worker program. The environment is the core's own with the caller's
// variables laid over it.
std::expected<supervisor::Config, ActionError> prepare(const fs::path& folder,
                                                       const std::map<std::string, std::string>& extra) {
  // Checks run in this order: layout, policy, control-plane address, worker program. The first
  // failure returns with its own Failure kind, before any worker is touched.
  if (auto layout = paths::ensure_layout(folder); !layout) {
    return std::unexpected(failure(Failure::data_dir, paths::layout_failure_text(layout.error())));
  }
  auto saved = policy::read_policy(folder);
  if (!saved) return std::unexpected(failure(Failure::policy_invalid, saved.error().message));
  auto url = load_control_plane_url(folder);
  if (!url) return std::unexpected(failure(Failure::control_plane_invalid, url.error().message));
  // An environment override is tried first, then a search relative to this executable. A failure
  // to find the executable is passed along rather than checked here.
  auto program = supervisor::find_worker_program(environment_value("RAVILO_SIDECAR_BIN"),
                                                 platform::sys::own_executable_path());
  if (!program) return std::unexpected(failure(Failure::sidecar_not_found, program.error()));

  supervisor::Config config;
  config.data_folder = folder;
  config.program = std::move(*program);
  // With no saved policy, the worker variables come from a default Policy. The caller's extra
  // variables are applied afterwards and replace any of the same name.
  for (auto& [name, value] : worker_env(saved->value_or(policy::Policy{}), folder, *url)) {
    config.env[name] = std::move(value);
  }
  for (const auto& [name, value] : extra) config.env[name] = value;
  // Keeps the optional as read, so config.policy holds nothing when no limits are saved.
  config.policy = std::move(*saved);
  return config;
}

// "2026-12-07 14:00 UTC", for the log.
std::string utc_text(std::int64_t unix_ms) {
  using namespace std::chrono;
  // The time is floored to the day, then the remainder is floored to the minute, so seconds are
  // dropped. For example, 90061000 ms gives "1970-01-02 01:01 UTC".
  const sys_time<milliseconds> at{milliseconds(unix_ms)};
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{floor<minutes>(at - day)};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02ld:%02ld UTC", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()));
  return text;
}

}  // namespace

// Spawn and revoke kinds take their codes from their own modules. Only the remaining Failure
// alternative goes through the table here.
std::string_view code_of(const ActionErrorKind& kind) {
  if (const auto* spawn = std::get_if<supervisor::SpawnErrorKind>(&kind)) return supervisor::code_of(*spawn);
  if (const auto* revoking = std::get_if<revoke::RevokeErrorKind>(&kind)) return revoke::code_of(*revoking);
  static constexpr text::Named<Failure> failure_codes[] = {
      {Failure::data_dir, "DATA_DIR"},
      {Failure::policy_invalid, "POLICY_INVALID"},
      {Failure::control_plane_invalid, "CONTROL_PLANE_INVALID"},
      {Failure::sidecar_not_found, "SIDECAR_NOT_FOUND"},
      {Failure::pause_until_invalid, "PAUSE_UNTIL_INVALID"},
      {Failure::intent_not_saved, "INTENT_NOT_SAVED"}};
  return text::name_of(failure_codes, std::get<Failure>(kind));
}

// Keys are written in this order. gate.allowed is true exactly when there is no refusal, and code
// and message appear only with a refusal.
json::Ordered LimitsStatus::to_json() const {
  json::Ordered out = json::Ordered::object();
  out["intent"] = intent_name(intent.kind);
  out["pausedUntil"] = json::or_null(intent.paused_until);
  out["enrolled"] = enrolled;
  out["enrolledSince"] = json::or_null(enrolled_since);
  json::Ordered answer = json::Ordered::object();
  answer["allowed"] = !gate.has_value();
  if (gate) {
    answer["code"] = gate->code;
    answer["message"] = gate->message;
  }
  out["gate"] = std::move(answer);
  out["nextChangeAt"] = json::or_null(next_change_at);
  out["windowOpensAt"] = json::or_null(window_opens_at);
  json::Ordered reading = json::Ordered::object();
  reading["source"] = platform::name_of(idle.source);
  reading["ms"] = json::or_null(idle.ms);
  out["idle"] = std::move(reading);
  out["onBattery"] = json::or_null(on_battery);
  return out;
}

Contribution::Contribution(ClockFactory clock) : keeper_(std::move(clock)) {}

Contribution::~Contribution() { keeper_.shut_down(); }

// A given handle is looked up on its own and never falls back to the current one. A null result
// means nothing current or an unknown handle.
std::shared_ptr<Supervisor> Contribution::find(const std::optional<std::string>& handle) const {
  std::lock_guard lock(mutex_);
  const std::optional<std::string>& key = handle ? handle : current_;
  if (!key) return nullptr;
  const auto it = supervisors_.find(*key);
  return it == supervisors_.end() ? nullptr : it->second;
}

void Contribution::observe(Observer observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

// The observer is copied into the config at launch, so a later observe() affects only later
// launches.
supervisor::Config Contribution::observed(supervisor::Config config) const {
  std::lock_guard lock(mutex_);
  config.on_change = observer_.on_change;
  return config;
}

// The started callback is copied under the lock and called after it is released, so it can call
// back into this object without waiting on mutex_.
void Contribution::make_current(std::shared_ptr<Supervisor> supervisor) {
  decltype(Observer::started) started;
  {
    std::lock_guard lock(mutex_);
    current_ = supervisor->id();
    supervisors_.emplace(supervisor->id(), supervisor);
    started = observer_.started;
  }
  if (started) started(supervisor);
}

// The whole map is swapped out and killed with the default grace before spawning. A failed spawn
// therefore still leaves no earlier worker running. With wait_for_limits the keeper spawns;
// otherwise the supervisor starts straight away.
std::expected<std::string, ActionError> Contribution::launch(supervisor::Config config,
                                                             bool wait_for_limits) {
  // From here on the previous workers are gone, whatever happens next. No lock is held while they stop.
  std::map<std::string, std::shared_ptr<Supervisor>> previous;
  {
    std::lock_guard lock(mutex_);
    previous.swap(supervisors_);
  }
  for (auto& [handle, old] : previous) old->kill(supervisor::default_grace_ms);
  previous.clear();

  config = observed(std::move(config));
  auto spawned = wait_for_limits ? keeper_.spawn(std::move(config)) : Supervisor::spawn(std::move(config));
  if (!spawned) return std::unexpected(from_spawn(spawned.error()));
  const std::string handle = (*spawned)->id();
  make_current(std::move(*spawned));
  return handle;
}

// Raising the generation makes any earlier scheduled pause_ended return without acting. Only a
// paused intent with an end time gets a time; every other intent passes nothing to call_at.
std::expected<void, ActionError> Contribution::plan(const fs::path& folder, const Intent& intent) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    generation = ++generation_;
  }
  const bool timed = intent.kind == IntentKind::paused && intent.paused_until;
  auto planned = keeper_.call_at(timed ? intent.paused_until : std::nullopt,
                                 [this, folder, generation] { pause_ended(folder, generation); });
  if (!planned) {
    return std::unexpected(
        ActionError{supervisor::LaunchFailure::spawn_failed, supervisor::start_failed_text(planned.error())});
  }
  return {};
}

// The plan is made even when the write fails. The write error is reported first, otherwise the
// plan's result.
std::expected<void, ActionError> Contribution::record(const fs::path& folder, const Intent& intent) {
  const auto written = write_intent(folder, intent);
  auto planned = plan(folder, intent);
  if (!written) return std::unexpected(failure(Failure::intent_not_saved, written.error()));
  return planned;
}

// A prepare failure returns before any worker is stopped. Once launch runs, the intent records
// contributing or stopped to match the outcome, and a launch error takes precedence over a record
// error.
std::expected<std::string, ActionError> Contribution::start(const fs::path& folder, StartOptions options) {
  std::lock_guard lane(lane_);
  auto config = ZELM_TRY(prepare(folder, options.env));
  auto launched = launch(std::move(config), options.wait_for_limits);
  // Nothing runs after a failed start: the previous workers are gone.
  auto recorded = record(folder, launched ? Intent::contributing() : Intent::stopped());
  if (!launched) return std::unexpected(launched.error());
  if (!recorded) return std::unexpected(recorded.error());
  return launched;
}

std::expected<void, ActionError> Contribution::stop(const fs::path& folder,
                                                    const std::optional<std::string>& handle,
                                                    std::uint64_t grace_ms) {
  std::lock_guard lane(lane_);
  if (auto s = find(handle)) s->kill(grace_ms);
  // The keeper hears that the owner acted and the intent becomes stopped even when no supervisor
  // matched the handle.
  keeper_.owner_acted();
  return record(folder, Intent::stopped());
}

std::expected<void, ActionError> Contribution::pause(const fs::path& folder,
                                                     const std::optional<std::string>& handle,
                                                     std::uint64_t grace_ms,
                                                     std::optional<std::int64_t> until) {
  std::lock_guard lane(lane_);
  // The end time is checked against the keeper's clock before anything else, so a refused time
  // changes nothing.
  if (until) {
    if (auto checked = check_pause_until(*until, keeper_.now_unix_ms()); !checked) {
      return std::unexpected(failure(Failure::pause_until_invalid, checked.error()));
    }
  }
  auto s = find(handle);
  // With no matching supervisor this succeeds without notifying the keeper or writing the intent.
  if (!s) return {};
  s->pause(grace_ms);
  keeper_.owner_acted();
  return record(folder, Intent::paused(until));
}

std::expected<void, ActionError> Contribution::resume(const fs::path& folder,
                                                      const std::optional<std::string>& handle) {
  std::lock_guard lane(lane_);
  auto s = find(handle);
  if (!s) return {};
  auto resumed = s->resume();
  keeper_.owner_acted();
  // A refused resume leaves the worker paused: the intent stays as it was.
  if (!resumed) return std::unexpected(from_spawn(resumed.error()));
  return record(folder, Intent::contributing());
}

std::expected<void, ActionError> Contribution::revoke(const fs::path& folder,
                                                      const std::optional<std::string>& handle,
                                                      std::uint64_t grace_ms) {
  std::lock_guard lane(lane_);
  // With no matching supervisor, the not-running revoke error is returned and the intent stays as
  // it was.
  auto s = find(handle);
  if (!s) {
    const revoke::RevokeError none = revoke::not_running_error();
    return std::unexpected(ActionError{none.kind, none.message});
  }
  auto revoked = s->revoke(grace_ms);
  // Confirmed by the network, the worker has stopped even when the credentials could not be deleted.
  const bool stopped = revoked || revoked.error().kind == revoke::RevokeErrorKind::credentials;
  // The intent is recorded only when the worker stopped. The revoke error still wins over a record
  // error.
  auto recorded = stopped ? record(folder, Intent::stopped()) : std::expected<void, ActionError>();
  if (!revoked) return std::unexpected(ActionError{revoked.error().kind, revoked.error().message});
  return recorded;
}

// Takes no lane_ itself; pause_ended calls it while holding lane_. A current worker paused by the
// owner is watched and resumed or left waiting. A healthy worker with no owner request is left
// alone. Otherwise a fresh launch happens when the limits allow contributing.
std::expected<void, ActionError> Contribution::carry_on(const fs::path& folder) {
  if (auto s = find(std::nullopt)) {
    const supervisor::LimitsView seen = s->limits_view();
    if (seen.owner == supervisor::Request::pause) {
      if (!keeper_.watches(*s)) {
        auto saved = policy::read_policy(folder);
        // When the policy cannot be read, the worker is watched with the limits it was launched
        // with.
        if (auto watched = keeper_.watch(s, saved ? *saved : s->config().policy); !watched) {
          return std::unexpected(ActionError{supervisor::LaunchFailure::spawn_failed,
                                             supervisor::start_failed_text(watched.error())});
        }
      }
      auto resumed = s->resume_or_wait();
      if (!resumed) return std::unexpected(from_spawn(resumed.error()));
      return {};
    }
    // Running, or waiting for the limits already.
    if (seen.owner == supervisor::Request::none && seen.state != supervisor::State::error &&
        seen.state != supervisor::State::down) {
      return {};
    }
  }
  auto saved = policy::read_policy(folder);
  if (!saved) return std::unexpected(failure(Failure::policy_invalid, saved.error().message));
  // Decides as if the owner wants to contribute; a stopped, error or down worker is replaced only
  // when this says start.
  if (restore_decision(Intent::contributing(), *saved, enrolled_in(folder)).action != Restore::start)
    return {};
  auto config = ZELM_TRY(prepare(folder, {}));
  ZELM_TRY(launch(std::move(config), true));
  return {};
}

// Runs on the keeper's call. shut_down sets closing_, and every plan raises generation_, so a
// stale call returns here.
void Contribution::pause_ended(const fs::path& folder, std::uint64_t generation) {
  std::lock_guard lane(lane_);
  {
    std::lock_guard lock(mutex_);
    // The owner has acted since, or the app is ending.
    if (closing_ || generation != generation_) return;
  }
  // Failures stay visible in the supervisor's own state; an intent file that could not be written still
  // says "paused until" a moment that has passed, which reads as contributing.
  (void)record(folder, Intent::contributing());
  (void)carry_on(folder);
}

// Every problem becomes a note rather than an error. The intent in force is saved only when it
// differs from the file; otherwise the timer is just planned again. The decision then does
// nothing, launches waiting for limits, or spawns a paused worker that keeper_ watches and that
// becomes current.
Restored Contribution::restore(const fs::path& folder) {
  std::lock_guard lane(lane_);
  Restored out;
  const IntentRead read = read_intent(folder);
  if (read.problem) out.notes.push_back(*read.problem);
  const Intent intent = in_force(read.intent, keeper_.now_unix_ms());
  // A pause that ended while the app was not running is over: the file says so from now on.
  auto recorded = intent == read.intent ? plan(folder, intent) : record(folder, intent);
  if (!recorded) out.notes.push_back(recorded.error().message);

  auto saved = policy::read_policy(folder);
  if (!saved) out.notes.push_back(saved.error().message);
  const RestoreDecision decision =
      restore_decision(intent, saved ? *saved : std::nullopt, enrolled_in(folder));
  if (decision.action == Restore::nothing) {
    // A stopped intent gets no note, since not resuming is what it asked for.
    if (intent.kind != IntentKind::stopped)
      out.notes.push_back("not resuming contribution: " + decision.why_not);
    return out;
  }
  auto config = prepare(folder, {});
  if (!config) {
    out.notes.push_back("not resuming contribution: " + config.error().message);
    return out;
  }
  if (decision.action == Restore::start) {
    auto launched = launch(std::move(*config), true);
    if (!launched) {
      out.notes.push_back("not resuming contribution: " + launched.error().message);
      return out;
    }
    out.handle = *launched;
    out.notes.push_back("resuming contribution, as you left it");
    return out;
  }
  // The limits are copied before the config is moved into the spawn, so the keeper can still be
  // given them.
  std::optional<policy::Policy> limits = config->policy;
  auto paused = Supervisor::spawn_paused(observed(std::move(*config)));
  if (!paused) {
    out.notes.push_back("not resuming contribution: " + paused.error().message);
    return out;
  }
  if (auto watched = keeper_.watch(*paused, std::move(limits)); !watched)
    out.notes.push_back(watched.error());
  out.handle = (*paused)->id();
  make_current(std::move(*paused));
  out.notes.push_back(intent.paused_until ? "the worker stays paused until " +
                                                utc_text(*intent.paused_until) + ", as you left it"
                                          : "the worker stays paused, as you left it");
  return out;
}

// Nothing is written here; intent, gate and next changes are computed from the folder and the
// keeper's clock.
LimitsStatus Contribution::limits_status(const fs::path& folder) {
  const std::int64_t now = keeper_.now_unix_ms();
  // local takes seconds, so millisecond times are divided by 1000 and truncated (5999 ms gives 5
  // s).
  const LocalTime local = [this](std::int64_t s) { return keeper_.local(s); };
  LimitsStatus out;
  out.intent = in_force(read_intent(folder).intent, now);
  out.enrolled = enrolled_in(folder);
  out.enrolled_since = enrolled_since(folder);
  // Both are shown whatever the limits, so that the owner sees what this computer can tell.
  out.idle = keeper_.idle();
  out.on_battery = keeper_.on_battery();
  auto saved = policy::read_policy(folder);
  std::optional<policy::Policy> limits;
  // An unreadable policy shows as a POLICY_INVALID refusal. With no saved policy there is no
  // refusal, so allowed stays true.
  if (!saved) {
    out.gate = LimitsStatus::Refusal{"POLICY_INVALID", saved.error().message};
  } else if (*saved) {
    limits = **saved;
    const policy::GateDecision decision =
        policy::gate(*limits, local(now / 1000), out.idle.ms, out.on_battery);
    if (const auto refusal = decision.refusal()) {
      out.gate = LimitsStatus::Refusal{std::string(policy::code_of(*refusal)), decision.message()};
    }
  }
  out.next_change_at = next_change_at(out.intent, limits, now, local);
  // A window opening is given only when the saved limits set active hours.
  if (limits && limits->active_hours)
    out.window_opens_at = next_window_opening(*limits->active_hours, now, local);
  return out;
}

void Contribution::policy_saved(std::optional<policy::Policy> policy) {
  keeper_.policy_saved(std::move(policy));
}

// closing_ is set first so a pause_ended already due returns. The keeper shuts down before any
// kill, so it cannot start or resume a worker during the kills. Supervisors stay in the map after
// being killed.
void Contribution::shut_down(std::uint64_t grace_ms) {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  // Nothing is paused, started or resumed by the keeper any more.
  keeper_.shut_down();
  // The references are copied out first: no lock is held while stopping.
  std::vector<std::shared_ptr<Supervisor>> all;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [handle, s] : supervisors_) all.push_back(s);
  }
  for (const auto& s : all) s->kill(grace_ms);
}

}  // namespace zelm::keeper
