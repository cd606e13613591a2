#pragma once

// The owner's intent: what the owner last asked of the worker (contributing, paused, for good or until a
// moment, or stopped), kept in intent.json in the data folder so that a restart of the app or the computer
// carries it on.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelm::keeper {

enum class IntentKind { contributing, paused, stopped };
// "contributing", "paused" or "stopped".
[[nodiscard]] std::string_view intent_name(IntentKind kind);

struct Intent {
  IntentKind kind = IntentKind::stopped;
  // Only when paused: the moment the pause ends, in milliseconds since the Unix epoch (UTC); absent means
  // until the owner resumes.
  std::optional<std::int64_t> paused_until;

  static Intent contributing() { return {IntentKind::contributing, std::nullopt}; }
  static Intent paused(std::optional<std::int64_t> until = std::nullopt) {
    return {IntentKind::paused, until};
  }
  static Intent stopped() { return {IntentKind::stopped, std::nullopt}; }
  bool operator==(const Intent&) const = default;
};

// A pause until a moment that has come is over: the owner is contributing again.
[[nodiscard]] Intent in_force(const Intent& intent, std::int64_t now_unix_ms);

// The file's text: {"intent": …, "pausedUntil": ms or null}, two-space pretty print.
[[nodiscard]] std::string intent_file_text(const Intent& intent);
// Strict: one object, no key twice, "intent" one of the three names, "pausedUntil" a whole number or null
// and only with "paused"; other keys are ignored. The error says what is wrong.
[[nodiscard]] std::expected<Intent, std::string> parse_intent(std::string_view text);

struct IntentRead {
  Intent intent;
  // Why the file was not used (it is then read as stopped): one line for the log. Absent when the file
  // was read, or does not exist.
  std::optional<std::string> problem;
};
// Never blocks and never reads more than a few KiB: a link, a FIFO, a device, a huge or a corrupt file
// reads as stopped, with the problem.
[[nodiscard]] IntentRead read_intent(const std::filesystem::path& folder);
// Replaces intent.json whole (owner-only); the error is "cannot write <path>: <why>" or the like.
[[nodiscard]] std::expected<void, std::string> write_intent(const std::filesystem::path& folder,
                                                            const Intent& intent);

// The longest timed pause.
inline constexpr std::int64_t max_pause_ms = 30LL * 24 * 60 * 60 * 1000;
// A pause may end only after `now_unix_ms` and at most max_pause_ms after it; the error is the sentence
// shown to the owner.
[[nodiscard]] std::expected<void, std::string> check_pause_until(std::int64_t until_unix_ms,
                                                                 std::int64_t now_unix_ms);

}  // namespace zelm::keeper
