#pragma once

// The owner's contribution from this computer: the one worker the owner wants (and those it replaced),
// started, paused, resumed and stopped as the owner asks; the owner's last choice kept in the data folder
// and carried on when the app starts again; the limits and the end of a timed pause kept by the keeper.
//
// The core, not the page, decides how the worker starts: its environment comes from the saved limits, the
// stored control-plane address and the data folder, with the caller's variables laid over it.
//
// The owner's actions (the commands, and the end of a timed pause on the keeper's thread) run one at a
// time, each whole, so that the intent file always says what the last of them did. Reads (find,
// limits_status) never wait for them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "json/json.hpp"
#include "keeper/intent.hpp"
#include "keeper/keeper.hpp"
#include "revoke/revoke.hpp"
#include "supervisor/supervisor.hpp"

namespace zelm::keeper {

// Why an owner's action failed before or besides the supervisor's own failures.
enum class Failure {
  data_dir,               // "DATA_DIR": the data folder cannot be laid out
  policy_invalid,         // "POLICY_INVALID": policy.json cannot be read
  control_plane_invalid,  // "CONTROL_PLANE_INVALID": control-plane.json cannot be read
  sidecar_not_found,      // "SIDECAR_NOT_FOUND": no worker program
  pause_until_invalid,    // "PAUSE_UNTIL_INVALID": a timed pause in the past or too far ahead
  intent_not_saved,       // "INTENT_NOT_SAVED": done, but intent.json could not be written
};
using ActionErrorKind = std::variant<Failure, supervisor::SpawnErrorKind, revoke::RevokeErrorKind>;
[[nodiscard]] std::string_view code_of(const ActionErrorKind& kind);
using ActionError = error::Error<ActionErrorKind>;

struct StartOptions {
  // The caller's variables, laid over the core's own (ENROLL_TOKEN goes to the first launch only).
  std::map<std::string, std::string> env;
  // A refusal for active hours or idle time gives a worker that waits for the limits ("PAUSED") and
  // starts when they allow, instead of a failure.
  bool wait_for_limits = false;
};

// What the limits say now, whether or not a worker exists.
struct LimitsStatus {
  Intent intent;  // the one in force
  bool enrolled = false;
  // When the credentials were written (ms since the epoch); absent when not enrolled.
  std::optional<std::int64_t> enrolled_since;
  // The gate's answer now with the policy as saved: absent when it allows; otherwise its code and message
  // ("POLICY_INVALID" when policy.json cannot be read).
  struct Refusal {
    std::string code;
    std::string message;
    bool operator==(const Refusal&) const = default;
  };
  std::optional<Refusal> gate;
  std::optional<std::int64_t> next_change_at;
  // The next opening of the active-hours window; absent without a window.
  std::optional<std::int64_t> window_opens_at;
  platform::IdleSample idle;        // the machine's idle time now and its source
  policy::PowerReading on_battery;  // unknown when no supply can be read

  // {"intent", "pausedUntil", "enrolled", "enrolledSince", "gate", "nextChangeAt", "windowOpensAt", "idle",
  // "onBattery"}; times in ms since the epoch or null; "gate" is {"allowed": true} or {"allowed": false,
  // "code", "message"}; "idle" is {"source": "gnome" | "screensaver" | "x11" | "logind" | "macos" | "none",
  // "ms": N or null}; "onBattery" true, false or null.
  [[nodiscard]] json::Ordered to_json() const;
  bool operator==(const LimitsStatus&) const = default;
};

// What the start-up did with the owner's intent.
struct Restored {
  std::optional<std::string> handle;  // the worker started or kept paused
  // One line each for the log: what was done, and any file that could not be used.
  std::vector<std::string> notes;
};

class Contribution {
 public:
  explicit Contribution(ClockFactory clock = [] { return system_clock(); });
  Contribution(const Contribution&) = delete;
  Contribution& operator=(const Contribution&) = delete;
  ~Contribution();

  // Start contributing: lays the folder out, reads the limits, the address and the worker program (a
  // failure here touches nothing), stops and removes every previous worker, launches the new one and
  // makes it current. Returns its handle. The intent becomes contributing, or stopped when the start
  // failed after the previous workers were gone.
  [[nodiscard]] std::expected<std::string, ActionError> start(const std::filesystem::path& folder,
                                                              StartOptions options);
  // The owner stops the worker (the given handle, or the current one): the intent becomes stopped.
  [[nodiscard]] std::expected<void, ActionError> stop(const std::filesystem::path& folder,
                                                      const std::optional<std::string>& handle,
                                                      std::uint64_t grace_ms);
  // The owner pauses it, until resumed or until a moment (checked by check_pause_until); at that moment
  // the keeper resumes it, within the limits. Nothing happens when there is no such worker.
  [[nodiscard]] std::expected<void, ActionError> pause(const std::filesystem::path& folder,
                                                       const std::optional<std::string>& handle,
                                                       std::uint64_t grace_ms,
                                                       std::optional<std::int64_t> until);
  // The owner resumes it; the gate's refusal leaves it as it was (and the intent too). Nothing happens when
  // there is no such worker.
  [[nodiscard]] std::expected<void, ActionError> resume(const std::filesystem::path& folder,
                                                        const std::optional<std::string>& handle);
  // The worker (the given handle, or the current one) revokes this computer from the network; once it has
  // confirmed, the credentials are deleted, the worker stops and the intent becomes stopped.
  [[nodiscard]] std::expected<void, ActionError> revoke(const std::filesystem::path& folder,
                                                        const std::optional<std::string>& handle,
                                                        std::uint64_t grace_ms);

  // At start-up: carries the owner's intent on (restore_decision), under the keeper; a pause until a
  // moment ends at that moment.
  [[nodiscard]] Restored restore(const std::filesystem::path& folder);

  // The supervisor a command means: the given handle, or the current one; nullptr when not in the table.
  [[nodiscard]] std::shared_ptr<supervisor::Supervisor> find(const std::optional<std::string>& handle) const;
  [[nodiscard]] LimitsStatus limits_status(const std::filesystem::path& folder);
  // New limits were saved: the workers that wait for the limits follow them.
  void policy_saved(std::optional<policy::Policy> policy);

  // The app ends: the keeper stops acting, then every worker is stopped in turn. The intent stays as it
  // is, to be carried on at the next start.
  void shut_down(std::uint64_t grace_ms);

  [[nodiscard]] Keeper& keeper() { return keeper_; }

  // Who hears of every worker started from now on: `on_change` goes into its configuration (called on
  // each of its changes, possibly under its lock), `started` is called once it is current. The app sets
  // it before the first start, for the work history and the desktop's notices.
  struct Observer {
    supervisor::ChangeListener on_change;
    std::function<void(const std::shared_ptr<supervisor::Supervisor>&)> started;
  };
  void observe(Observer observer);

 private:
  // Replaces every worker with one launched from `config` and makes it current; its handle.
  [[nodiscard]] std::expected<std::string, ActionError> launch(supervisor::Config config,
                                                               bool wait_for_limits);
  // The configuration with the observer's change listener.
  [[nodiscard]] supervisor::Config observed(supervisor::Config config) const;
  // Makes `supervisor` the only and current one, and tells the observer.
  void make_current(std::shared_ptr<supervisor::Supervisor> supervisor);
  // Records the intent, then plans (or cancels) the end of a timed pause.
  [[nodiscard]] std::expected<void, ActionError> record(const std::filesystem::path& folder,
                                                        const Intent& intent);
  [[nodiscard]] std::expected<void, ActionError> plan(const std::filesystem::path& folder,
                                                      const Intent& intent);
  // The end of the timed pause recorded as number `generation`, on the keeper's thread.
  void pause_ended(const std::filesystem::path& folder, std::uint64_t generation);
  // Contributing again: resumes the current worker within the limits, or starts one when the limits and
  // the enrollment allow. The caller holds the lane.
  [[nodiscard]] std::expected<void, ActionError> carry_on(const std::filesystem::path& folder);

  // Held for the whole of each owner's action.
  std::mutex lane_;
  mutable std::mutex mutex_;  // the fields below; never held while a supervisor acts
  std::map<std::string, std::shared_ptr<supervisor::Supervisor>> supervisors_;
  std::optional<std::string> current_;
  std::uint64_t generation_ = 0;  // of the intent recorded last
  bool closing_ = false;
  Observer observer_;
  // Last, so that its thread ends first.
  Keeper keeper_;
};

}  // namespace zelm::keeper
