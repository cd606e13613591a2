#pragma once

// The worker supervisor: one Supervisor owns one worker executable, at most
// one running process of it at a time, and the small state machine the
// control panel shows ("STARTING", "RUNNING", "PAUSED", "DOWN", "ERROR").
//
// Threads per supervisor: one monitor per launch sequence (monitor.cpp) and
// two output readers per running process (output.cpp). Every one of them
// holds the state below only for a few field reads or writes; the launch of a
// process is the one longer step done under the lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat.hpp"
#include "json/json.hpp"
#include "platform/sys.hpp"
#include "policy/policy.hpp"
#include "revoke/revoke.hpp"
#include "status/status.hpp"

namespace zelm::supervisor {

// In their internal order; state_name gives the text the panel shows.
enum class State : std::uint8_t { starting, running, paused, down, error };
[[nodiscard]] std::string_view state_name(State state);

// What the owner asked for; tells the monitor whether an exit is expected.
enum class Request : std::uint8_t { none, pause, stop };

// The launch configuration, fixed when the supervisor is created.
struct Config {
  policy::IdleSource idle_source = policy::MeasureIdleNow{};
  std::filesystem::path data_folder;
  std::filesystem::path program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir;  // absent: our own
  std::optional<policy::Policy> policy;              // absent: the gate allows
  std::map<std::string, std::string> env;            // base environment of every launch
  std::uint64_t backoff_base_ms = 250;
  std::uint64_t backoff_max_ms = 8000;
  std::uint32_t max_restarts = 5;
  std::optional<policy::LocalMoment> moment_override;
  // A process that ran at least this long before an unexpected exit has
  // earned a fresh restart budget.
  std::uint64_t long_run_ms = 60000;
  // Where status tokens are read from.
  std::filesystem::path random_source = "/dev/urandom";
};

// Handles are "sidecar-" plus a value taken from this counter, one per
// supervisor whose launch is attempted.
inline std::atomic<std::uint64_t> NEXT_ID{1};

enum class SpawnErrorKind { policy_disabled, outside_active_hours, not_idle, data_dir, spawn_failed };

struct SpawnError {
  SpawnErrorKind kind = SpawnErrorKind::spawn_failed;
  std::string message;

  // The CoreError code of the kind, e.g. "SPAWN_FAILED".
  [[nodiscard]] std::string_view code() const;
  bool operator==(const SpawnError&) const = default;
};

// The supervisor's own view, as coreStatus answers it.
struct ControlStatus {
  std::string id;
  State state = State::starting;
  std::uint32_t restarts = 0;
  std::uint32_t attempts = 0;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> last_error;
  std::optional<std::string> log_path;  // display form

  // Every key present, absent values as null, in the documented order.
  [[nodiscard]] json::Ordered to_json() const;
  bool operator==(const ControlStatus&) const = default;
};

// What the worker operations (status, chat, revoke) need, copied under the
// lock so that no network exchange ever runs while it is held.
struct WorkerView {
  State state = State::starting;
  std::optional<std::uint16_t> status_port;
  std::optional<std::string> status_token;
  std::uint32_t restarts = 0;
  std::optional<std::string> last_error;
};

// All mutable state of a supervisor, guarded by Supervisor::mutex.
struct Inner {
  std::optional<std::string> status_token;  // never logged, never in a message
  std::optional<std::string> last_error;
  std::optional<std::filesystem::path> log_file_path;
  std::optional<std::uint32_t> pid;
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  std::optional<std::uint16_t> status_port;
  platform::sys::UniqueFd stdin;  // write end of the worker's standard input; invalid when absent
  std::uint32_t restarts = 0;
  std::uint32_t attempts = 0;
  Request request = Request::none;
  State state = State::starting;
  // Number of the current launch sequence (the first launch, then one per
  // launching resume). A monitor acts only while its own number is current,
  // so a resume never races a pending restart into a second process.
  std::uint64_t sequence = 0;
  // The pause in force is the keeper's, waiting for the owner's limits; the
  // owner's own pause, stop or resume clears it.
  bool held = false;
};

// What the keeper of the limits reads of a supervisor.
struct LimitsView {
  State state = State::starting;
  // The owner's last request; the keeper's own pause counts as none.
  Request owner = Request::none;
  bool held = false;
  bool operator==(const LimitsView&) const = default;
};

class Supervisor : public std::enable_shared_from_this<Supervisor> {
  struct Key {
    explicit Key() = default;
  };

 public:
  Supervisor(Key, Config config, std::string id);
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Asks the gate, creates the folder layout, takes a handle and launches the
  // first process; the monitor is running when this returns.
  [[nodiscard]] static std::expected<std::shared_ptr<Supervisor>, SpawnError> spawn(Config config);

  // "shutdown\n" on the worker's input, then SIGKILL after the grace period;
  // leaves "DOWN". Never fails.
  void kill(std::uint64_t grace_ms);
  // As kill, but leaves "PAUSED".
  void pause(std::uint64_t grace_ms);
  // Starts the worker again (gate permitting) unless a process is recorded.
  [[nodiscard]] std::expected<void, SpawnError> resume();
  // True as soon as no process is recorded; false when `ms` pass first.
  [[nodiscard]] bool wait_for_pid_gone(std::uint64_t ms);
  [[nodiscard]] ControlStatus control_status() const;
  [[nodiscard]] WorkerView worker_view() const;

  // The worker API (worker_api.cpp). Each copies what it needs under the
  // lock and talks to the worker only after releasing it.
  // The merged view for the panel; asks the worker only while RUNNING.
  [[nodiscard]] status::StatusView status() const;
  // Forwards a valid conversation to a running worker (up to 185 s).
  [[nodiscard]] std::expected<chat::WorkerChatResult, chat::ChatError> chat(
      std::span<const chat::WorkerChatMessage> messages) const;
  // Asks the worker to revoke itself; on its confirmation deletes the
  // credentials and stops it with kill(grace_ms).
  [[nodiscard]] std::expected<void, revoke::RevokeError> revoke(std::uint64_t grace_ms);

  // For the keeper of the limits (limits.cpp). `reason` is the gate's
  // message; every transition is noted in the launch log.
  // A supervisor with a handle and no process yet, "PAUSED" and waiting for
  // the limits, with "waiting for your limits: " + reason as its last error.
  [[nodiscard]] static std::expected<std::shared_ptr<Supervisor>, SpawnError> spawn_waiting(
      Config config, std::string_view reason);
  [[nodiscard]] LimitsView limits_view() const;
  // As pause, unless the owner has paused or stopped it; false then.
  bool hold(std::uint64_t grace_ms, std::string_view reason);
  // A held supervisor's last error follows the gate's current reason.
  void refresh_hold(std::string_view reason);
  // Starts a held supervisor again without asking the gate (the keeper did);
  // nothing when the owner has taken over since.
  [[nodiscard]] std::expected<void, SpawnError> release();
  // As kill, with the reason as the last error, unless the owner has paused
  // or stopped it; false then.
  bool stop_for_limits(std::uint64_t grace_ms, std::string_view reason);

  [[nodiscard]] const Config& config() const { return config_; }
  [[nodiscard]] const std::string& id() const { return id_; }

  // The shared state. Taken only by this module's own code (the operations
  // above, the launch, the monitor, the output readers, the worker API), and
  // only for short steps; `changed` is notified after every change a waiter
  // may be waiting for.
  mutable std::mutex mutex;
  Inner inner;
  std::condition_variable changed;

 private:
  enum class Origin : std::uint8_t { owner, limits };
  // Stops or pauses; for the limits only while the owner has asked for
  // nothing (or the keeper holds it) — false otherwise.
  bool stop(Request request, std::uint64_t grace_ms, Origin origin, std::string_view reason = {});
  // Launches again unless a process is recorded; for the limits only while
  // still held. True when it launched.
  [[nodiscard]] std::expected<bool, SpawnError> launch_again(Origin origin);
  // Lays the folder out, takes a handle and makes the supervisor.
  [[nodiscard]] static std::expected<std::shared_ptr<Supervisor>, SpawnError> create(Config config);

  const Config config_;
  const std::string id_;
};

}  // namespace zelm::supervisor
