/*
 * Keeps the owner's intent as a small JSON file. Names map to and from IntentKind through one
 * table. intent_file_text and parse_intent turn an Intent into text and back, and read_intent and
 * write_intent move that text to and from the intent file in a folder. Reading never fails
 * outright: a missing file means stopped with no problem, and any other failure means stopped with
 * a one-line reason. in_force and check_pause_until apply the clock: the first ends a timed pause
 * whose end has come, and the second bounds a new one.
 */
#include "keeper/intent.hpp"

#include <system_error>
#include <utility>

#include "json/json.hpp"
#include "paths/paths.hpp"
#include "platform/files.hpp"
#include "text/names.hpp"

namespace zelm::keeper {
namespace {

namespace sys = platform::sys;

// A real intent file is about 60 bytes; anything larger is not one.
constexpr std::size_t max_intent_bytes = 4096;

// Both lookups use this one table, so any name intent_file_text writes is one parse_intent
// accepts; matching is exact, so "Paused" matches nothing.
constexpr text::Named<IntentKind> kind_names[] = {{IntentKind::contributing, "contributing"},
                                                  {IntentKind::paused, "paused"},
                                                  {IntentKind::stopped, "stopped"}};

std::optional<IntentKind> kind_named(std::string_view name) { return text::value_named(kind_names, name); }

}  // namespace

std::string_view intent_name(IntentKind kind) { return text::name_of(kind_names, kind); }

Intent in_force(const Intent& intent, std::int64_t now_unix_ms) {
  // The end is inclusive: paused until 1000 is contributing at now 1000 and still paused at now
  // 999. A pause with no end never lapses here.
  if (intent.kind == IntentKind::paused && intent.paused_until && *intent.paused_until <= now_unix_ms) {
    return Intent::contributing();
  }
  return intent;
}

std::string intent_file_text(const Intent& intent) {
  json::Ordered out = json::Ordered::object();
  out["intent"] = intent_name(intent.kind);
  out["pausedUntil"] = json::or_null(intent.paused_until);
  return json::pretty(out);
}

std::expected<Intent, std::string> parse_intent(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error().message);
  const json::Value& v = *parsed;
  if (!v.is_object()) return std::unexpected(std::string("expected an object"));
  const auto name = v.find("intent");
  if (name == v.end() || !name->is_string()) return std::unexpected(std::string("intent: expected a string"));
  const auto kind = kind_named(name->get_ref<const std::string&>());
  if (!kind)
    return std::unexpected(std::string("intent: expected \"contributing\", \"paused\" or \"stopped\""));
  Intent intent{*kind, std::nullopt};
  // The type of pausedUntil is checked before the kind, so
  // {"intent":"contributing","pausedUntil":"soon"} reports the number error. Null is accepted with
  // any kind, and any whole number, even a negative one, is kept as is.
  if (const auto until = v.find("pausedUntil"); until != v.end() && !until->is_null()) {
    const auto ms = json::as_i64(*until);
    if (!ms) return std::unexpected(std::string("pausedUntil: expected a whole number or null"));
    if (*kind != IntentKind::paused)
      return std::unexpected(std::string("pausedUntil: only a pause has an end"));
    intent.paused_until = *ms;
  }
  return intent;
}

IntentRead read_intent(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / paths::intent_file;
  const auto unusable = [&](const std::string& why) {
    return IntentRead{Intent::stopped(), "ignoring " + paths::display(path) + ": " + why +
                                             "; the worker stays stopped until you start it"};
  };
  auto text = sys::read_file(path, max_intent_bytes);
  if (!text) {
    // A missing file is the normal first run: stopped, with nothing to log.
    if (text.error() == std::errc::no_such_file_or_directory) return {Intent::stopped(), std::nullopt};
    if (text.error() == std::errc::file_too_large) return unusable("the file is larger than 4 KiB");
    return unusable(text.error().message());
  }
  auto intent = parse_intent(*text);
  if (!intent) return unusable(intent.error());
  return {*intent, std::nullopt};
}

std::expected<void, std::string> write_intent(const std::filesystem::path& folder, const Intent& intent) {
  if (auto replaced = sys::replace_file(folder / paths::intent_file, intent_file_text(intent)); !replaced) {
    return std::unexpected(paths::replace_failure_text(replaced.error()));
  }
  return {};
}

std::expected<void, std::string> check_pause_until(std::int64_t until_unix_ms, std::int64_t now_unix_ms) {
  // The future check comes first, so an end at or before now always reports the past; only later
  // ends reach the 30-day bound, which is inclusive at now plus max_pause_ms.
  if (until_unix_ms <= now_unix_ms) return std::unexpected(std::string("The pause must end in the future."));
  if (until_unix_ms > now_unix_ms + max_pause_ms) {
    return std::unexpected(std::string("A pause can last at most 30 days."));
  }
  return {};
}

}  // namespace zelm::keeper
