#pragma once

// The worker's own status record (GET /status), its wallet figures, and the
// merged view that the control panel polls: the supervisor's lifecycle plus,
// while the worker answers, what the worker says about itself.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"
#include "json/json.hpp"
#include "status/lifecycle.hpp"

namespace zelm::status {

struct WalletEvent {
  std::string id;
  std::string kind;
  std::int64_t amount_units = 0;
  std::optional<std::string> job_id;
  std::optional<std::string> model_key;
  std::string created_at;
  bool operator==(const WalletEvent&) const = default;
};

// Passed through to the panel unchanged; the core interprets none of it.
struct WalletSnapshot {
  std::string currency;
  bool spendable = false;
  bool beta = false;
  std::int64_t balance_units = 0;
  std::int64_t today_earned_units = 0;
  std::int64_t lifetime_earned_units = 0;
  std::vector<WalletEvent> recent;  // in the worker's order
  bool operator==(const WalletSnapshot&) const = default;
};

struct SidecarStatus {
  std::string state;
  std::optional<std::string> job_id;
  std::optional<std::string> model;
  std::uint64_t jobs_completed = 0;
  std::uint64_t tokens_produced = 0;
  std::uint64_t uptime_ms = 0;
  std::optional<WalletSnapshot> wallet;
  bool operator==(const SidecarStatus&) const = default;
};

// The worker's own view plus what the supervisor knows.
struct StatusView : SidecarStatus {
  std::uint32_t restarts = 0;
  std::optional<std::string> last_error;

  // From the supervisor alone: no job, model or wallet, counters 0.
  static StatusView lifecycle(std::string state, std::uint32_t restarts,
                              std::optional<std::string> last_error);
  static StatusView down(std::uint32_t restarts, std::optional<std::string> last_error);
  // The worker's own view; the supervisor adds only its restart count.
  static StatusView from_worker(const SidecarStatus& worker, std::uint32_t restarts);

  bool operator==(const StatusView&) const = default;
};

// Written in the documented key order; absent values are left out.
[[nodiscard]] json::Ordered to_json(const WalletEvent& event);
[[nodiscard]] json::Ordered to_json(const WalletSnapshot& wallet);
[[nodiscard]] json::Ordered to_json(const StatusView& view);

// Reads a status body strictly: required keys, 64-bit widths, no duplicate
// keys, nothing after the value. The failure is the reader's description.
[[nodiscard]] std::expected<SidecarStatus, std::string> parse_sidecar_status(std::string_view body);

inline constexpr std::chrono::seconds status_timeout{1};

// The GET /status request on the worker's port with its bearer token.
[[nodiscard]] http::Request status_request(std::uint16_t port, std::string_view token, http::Timeout timeout);

// GET /status on the worker's port with its bearer token.
[[nodiscard]] std::expected<SidecarStatus, std::string> get_status(std::uint16_t port, std::string_view token,
                                                                   http::Timeout timeout);

// What the supervisor knows, copied out under its lock; the endpoint only once both the port and the token
// are known.
struct SupervisorSnapshot {
  Lifecycle lifecycle = Lifecycle::starting;
  std::optional<http::Endpoint> endpoint;
  std::uint32_t restarts = 0;
  std::optional<std::string> last_error;
};

using StatusFetch = std::function<std::expected<SidecarStatus, std::string>(std::uint16_t, std::string_view)>;

// The merged view for one poll. Asks the worker (through `fetch`, by default
// get_status with the 1-second time-out) only when the supervisor is RUNNING
// with an endpoint.
[[nodiscard]] StatusView view_of(const SupervisorSnapshot& snapshot, const StatusFetch& fetch = {});

}  // namespace zelm::status
