#pragma once

// Internal to the supervisor: the mutable record every one of its threads shares, its lock, the one way
// they change its state (delivering an event to the state machine) and the counter behind the handles.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/sys.hpp"
#include "supervisor/config.hpp"
#include "supervisor/machine.hpp"
#include "supervisor/supervisor.hpp"

namespace zelm::supervisor {

// All mutable state of a supervisor, guarded by its mutex.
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
  // The pause in force is the keeper's, waiting for the owner's limits.
  bool held = false;
};

// Steps the machine with the record's state and counters and records the answer (state, restarts,
// request, last error). The caller holds the lock, notifies waiters and carries out the action.
Answer deliver(Inner& inner, const Event& event, const Config& config);

// A supervisor's record, behind its lock.
struct Shared {
  // Taken only for short steps; `changed` is notified after every change a waiter may be waiting for.
  std::mutex mutex;
  Inner inner;
  std::condition_variable changed;
  std::string id;  // the supervisor's handle, for its change listener
};

// The record of a supervisor, for the module's own steps and threads.
Shared& shared_of(Supervisor& supervisor);

// As deliver above, then wakes every waiter and tells the configuration's listener. The caller holds the
// lock.
Answer deliver(Shared& shared, const Event& event, const Config& config);

// Tells the configuration's listener about the record as it is now: `entered` when its state just changed,
// `revoked` when the worker just confirmed a revocation. The caller holds the lock.
void tell(const Shared& shared, const Config& config, bool entered, bool revoked);

// Delivers a pause or stop (the owner's or the limits') and carries it out; false when the machine
// ignored it.
bool stop(Supervisor& supervisor, const Event& event, std::uint64_t grace_ms);

// Delivers a resume or release and launches when the machine says so; true when it launched.
[[nodiscard]] std::expected<bool, SpawnError> start_again(Supervisor& supervisor, const Event& event);

// Handles are "sidecar-" plus a value taken from this counter, one per supervisor whose launch is attempted.
inline std::atomic<std::uint64_t> NEXT_ID{1};

}  // namespace zelm::supervisor
