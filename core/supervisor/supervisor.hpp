#pragma once

// The worker supervisor: one Supervisor owns one worker executable and at most one running process of it.
//
// Threads per supervisor: one monitor per launch sequence (monitor.cpp) and two output readers per running
// process (output.cpp). Each holds the private record only for a few field reads or writes and changes the
// state only through the state machine (machine.hpp); the launch of a process is the one longer step done
// under the lock.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "chat/chat.hpp"
#include "error/error.hpp"
#include "json/json.hpp"
#include "policy/gate.hpp"
#include "revoke/revoke.hpp"
#include "status/status.hpp"
#include "supervisor/config.hpp"
#include "supervisor/machine.hpp"

namespace zelm::supervisor {

// How long a stopping worker is given to exit on its own before SIGKILL,
// unless the owner's command names another grace period.
inline constexpr std::uint64_t default_grace_ms = 5000;

// The private record and its lock (record.hpp).
struct Shared;

// Why a start failed when the gate allowed it: the data folder could not be laid out, or the process could
// not be launched.
enum class LaunchFailure { spawn_failed, data_dir };
// The gate's refusal or a failure of the start itself.
using SpawnErrorKind = std::variant<LaunchFailure, policy::RefusalKind>;
// The refusal's code, "SPAWN_FAILED" or "DATA_DIR".
[[nodiscard]] std::string_view code_of(const SpawnErrorKind& kind);
using SpawnError = error::Error<SpawnErrorKind>;
// The message of a start that failed after the gate allowed it: "cannot start sidecar: " + detail.
[[nodiscard]] std::string start_failed_text(std::string_view detail);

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

// What the worker operations (status, chat, revoke) need, copied under the lock so that no network exchange
// ever runs while it is held.
struct WorkerView {
  State state = State::starting;
  std::optional<std::uint16_t> status_port;
  std::optional<std::string> status_token;
  std::uint32_t restarts = 0;
  std::optional<std::string> last_error;
  std::uint32_t attempts = 0;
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
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Asks the gate, creates the folder layout, takes a handle and launches the first process; the monitor is
  // running when this returns.
  [[nodiscard]] static std::expected<std::shared_ptr<Supervisor>, SpawnError> spawn(Config config);

  // "shutdown\n" on the worker's input, then SIGKILL after the grace period; leaves "DOWN". Never fails.
  void kill(std::uint64_t grace_ms);
  // As kill, but leaves "PAUSED".
  void pause(std::uint64_t grace_ms);
  // Starts the worker again (gate permitting) unless a process is recorded.
  [[nodiscard]] std::expected<void, SpawnError> resume();
  // True as soon as no process is recorded; false when `ms` pass first.
  [[nodiscard]] bool wait_for_pid_gone(std::uint64_t ms);
  // True as soon as `done` holds for the view, woken by every change; false when `timeout` passes first.
  [[nodiscard]] bool wait_until(const std::function<bool(const WorkerView&)>& done,
                                std::chrono::milliseconds timeout) const;
  [[nodiscard]] ControlStatus control_status() const;
  [[nodiscard]] WorkerView worker_view() const;

  // The worker API (worker_api.cpp). Each copies what it needs under the lock and talks to the worker only
  // after releasing it.
  // The merged view for the panel; asks the worker only while RUNNING.
  [[nodiscard]] status::StatusView status() const;
  // Forwards a valid conversation to a running worker (up to 185 s).
  [[nodiscard]] std::expected<chat::WorkerChatResult, chat::ChatError> chat(
      std::span<const chat::WorkerChatMessage> messages) const;
  // Asks the worker to revoke itself; on its confirmation deletes the credentials and stops it with
  // kill(grace_ms).
  [[nodiscard]] std::expected<void, revoke::RevokeError> revoke(std::uint64_t grace_ms);

  // For the keeper of the limits (limits.cpp). `reason` is the gate's message; every transition is noted
  // in the launch log.
  // A supervisor with a handle and no process yet, "PAUSED" and waiting for the limits, with
  // "waiting for your limits: " + reason as its last error.
  [[nodiscard]] static std::expected<std::shared_ptr<Supervisor>, SpawnError> spawn_waiting(
      Config config, std::string_view reason);
  [[nodiscard]] LimitsView limits_view() const;
  // As pause, unless the owner has paused or stopped it; false then.
  bool hold(std::uint64_t grace_ms, std::string_view reason);
  // A held supervisor's last error follows the gate's current reason.
  void refresh_hold(std::string_view reason);
  // Starts a held supervisor again without asking the gate (the keeper did); nothing when the owner has
  // taken over since.
  [[nodiscard]] std::expected<void, SpawnError> release();
  // As kill, with the reason as the last error, unless the owner has paused or stopped it; false then.
  bool stop_for_limits(std::uint64_t grace_ms, std::string_view reason);

  [[nodiscard]] const Config& config() const { return config_; }
  [[nodiscard]] const std::string& id() const { return id_; }

 private:
  // The module's own steps and threads (monitors, output readers) share the record.
  friend Shared& shared_of(Supervisor& supervisor);

  // Lays the folder out, takes a handle and makes the supervisor.
  [[nodiscard]] static std::expected<std::shared_ptr<Supervisor>, SpawnError> create(Config config);

  const Config config_;
  const std::string id_;
  const std::unique_ptr<Shared> shared_;
};

}  // namespace zelm::supervisor
