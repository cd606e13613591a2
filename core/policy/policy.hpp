#pragma once

// The owner's limits: their types and the document policy.json (the admission gate is in gate.hpp).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "json/json.hpp"

namespace zelm::policy {

// Whole minutes since local midnight, 0 to 1439.
using MinuteOfDay = std::uint16_t;
// 1 = Monday ... 7 = Sunday.
using Weekday = std::uint8_t;
// Whole milliseconds since the last user input; absent when the system gives
// no usable value.
using IdleReading = std::optional<std::uint64_t>;
// Whether the machine runs on battery; absent when unknown.
using PowerReading = std::optional<bool>;

struct LocalMoment {
  MinuteOfDay minute_of_day = 0;
  Weekday weekday = 1;
  bool operator==(const LocalMoment&) const = default;
};

// A window that compiled: start and end never equal; `days` absent means
// every day, otherwise values 1 to 7 without duplicates in first-seen order.
struct CompiledHours {
  MinuteOfDay start = 0;
  MinuteOfDay end = 0;
  std::optional<std::vector<Weekday>> days;

  // Whether work may start at this moment (the weekday is always the
  // moment's own, also in the early-morning part of a window past midnight).
  [[nodiscard]] bool contains(LocalMoment moment) const;
  bool operator==(const CompiledHours&) const = default;
};

struct ActiveHours {
  std::string start;                              // "HH:MM"
  std::string end;                                // "HH:MM"
  std::optional<std::vector<std::uint8_t>> days;  // null means every day

  // Validates the window; the error is the owner-facing message.
  [[nodiscard]] std::expected<CompiledHours, std::string> compile() const;
  bool operator==(const ActiveHours&) const = default;
};

struct Policy {
  bool enabled = false;
  std::string backend = "ollama";
  std::optional<std::string> ollama_model = "lfm3";
  std::optional<std::string> ollama_host = "http://127.0.0.1:11434";
  std::uint64_t vram_budget_mib = 0;
  std::uint64_t model_storage_quota_bytes = 0;
  std::uint32_t idle_only_minutes = 0;
  std::optional<ActiveHours> active_hours;
  bool autostart = false;
  // A file written before this key existed reads as true.
  bool pause_on_battery = true;
  bool operator==(const Policy&) const = default;
};

// A window that does not compile, or policy.json that cannot be read or saved.
enum class PolicyErrorKind { invalid_hours, read_failed, write_failed };
// Every kind is sent as "POLICY_INVALID".
[[nodiscard]] std::string_view code_of(PolicyErrorKind kind);
// The message is the owner-facing text.
using PolicyError = error::Error<PolicyErrorKind>;

// Decodes a JSON value by the reading rules (defaults for missing keys, null
// only where allowed, integer widths checked, unknown keys ignored). The
// error names the key, e.g. "enabled: expected a boolean, got null".
[[nodiscard]] std::expected<Policy, std::string> policy_from_json(const json::Value& value);

// All ten keys in their documented order, absent values as null.
[[nodiscard]] json::Ordered policy_to_json(const Policy& policy);

// Strict parse of a document's text, then policy_from_json (duplicate keys,
// trailing data and invalid UTF-8 refused).
[[nodiscard]] std::expected<Policy, std::string> parse_policy_text(std::string_view text);

// The exact bytes of policy.json: two-space pretty print, no final line feed.
// Fails only when a text field is not valid UTF-8.
[[nodiscard]] std::expected<std::string, std::string> policy_file_text(const Policy& policy);

// The folder's policy.json: nothing when the file does not exist.
[[nodiscard]] std::expected<std::optional<Policy>, PolicyError> read_policy(
    const std::filesystem::path& folder);

// Validates the window, creates the folder layout and replaces policy.json
// atomically (temporary sibling, flushed, renamed, folder flushed). Returns
// the path of policy.json.
[[nodiscard]] std::expected<std::filesystem::path, PolicyError> write_policy(
    const std::filesystem::path& folder, const Policy& policy);

}  // namespace zelm::policy
