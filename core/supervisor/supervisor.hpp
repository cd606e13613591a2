#pragma once

// The worker supervisor: one Supervisor owns one worker executable and at most one running process of it.
// The values it answers with (its failures and views) live in values.hpp.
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
#include <span>
#include <string>
#include <string_view>

#include "chat/chat.hpp"
#include "revoke/revoke.hpp"
#include "status/status.hpp"
#include "supervisor/config.hpp"
#include "supervisor/machine.hpp"
#include "supervisor/values.hpp"

namespace zelm::supervisor {

// The private record and its lock (record.hpp).
struct Shared;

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
  // A supervisor with a handle and no process yet, paused by the owner.
  [[nodiscard]] static std::expected<std::shared_ptr<Supervisor>, SpawnError> spawn_paused(Config config);
  // As resume; but when the gate refuses for active hours or idle time, the supervisor waits for the
  // limits (held) instead, and that counts as success.
  [[nodiscard]] std::expected<void, SpawnError> resume_or_wait();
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
