// The policy record and its JSON form: the reading rules shared by
// policy.json and the savePolicy argument, and the exact file text.

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "policy/policy.hpp"

namespace zelm::policy {
namespace {

using Fail = std::unexpected<std::string>;

// How a received value is named in a type error.
std::string describe(const json::Value& value) {
  // Booleans and numbers are named by their own text through dump, so 1.0 stays "1.0" and an
  // integer too large for 64 bits, which the reader holds as a float, shows as
  // 1.8446744073709552e+19. Strings, arrays and objects are named only by their kind, so their
  // contents never appear in a message.
  switch (value.type()) {
    case json::Value::value_t::null:
      return "null";
    case json::Value::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float:
      return value.dump();
    case json::Value::value_t::string:
      return "a string";
    case json::Value::value_t::array:
      return "an array";
    case json::Value::value_t::object:
      return "an object";
    default:
      return "an unsupported value";
  }
}

// Every refusal takes one shape, e.g. key "vramBudgetMiB", expected "an unsigned 64-bit integer"
// and got -1 give "vramBudgetMiB: expected an unsigned 64-bit integer, got -1".
Fail type_error(std::string_view key, std::string_view expected, const json::Value& got) {
  return Fail(std::string(key) + ": expected " + std::string(expected) + ", got " + describe(got));
}

std::expected<bool, std::string> read_bool(const json::Value& v, std::string_view key) {
  if (!v.is_boolean()) return type_error(key, "a boolean", v);
  return v.get<bool>();
}

std::expected<std::string, std::string> read_string(const json::Value& v, std::string_view key) {
  if (!v.is_string()) return type_error(key, "a string", v);
  return v.get<std::string>();
}

// A JSON null gives an empty optional rather than leaving the field alone, so an explicit null
// clears a default that holds a value.
std::expected<std::optional<std::string>, std::string> read_optional_string(const json::Value& v,
                                                                            std::string_view key) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return type_error(key, "a string or null", v);
  return v.get<std::string>();
}

// Only integers written as such count: 1.0 and 1e3 are refused like 1.5.
std::expected<std::uint64_t, std::string> read_unsigned(const json::Value& v, std::string_view key,
                                                        std::uint64_t max, std::string_view expected) {
  // Floats fail here even when whole, and values that as_u64 refuses or that exceed max get the
  // same message. For example, idleOnlyMinutes 4294967296 against a max of 4294967295 is refused.
  if (!v.is_number_integer()) return type_error(key, expected, v);
  const auto n = json::as_u64(v);
  if (!n || *n > max) return type_error(key, expected, v);
  return *n;
}

// Starts from the ActiveHours defaults, so keys that are absent keep them and unknown keys are
// skipped. The first bad value ends the read with its message, and the times and days are not
// checked for sense.
std::expected<ActiveHours, std::string> read_active_hours(const json::Value& v) {
  ActiveHours hours;
  for (const auto& [key, value] : v.items()) {
    if (key == "start") {
      auto s = read_string(value, "activeHours.start");
      if (!s) return Fail(s.error());
      hours.start = std::move(*s);
    } else if (key == "end") {
      auto s = read_string(value, "activeHours.end");
      if (!s) return Fail(s.error());
      hours.end = std::move(*s);
    } else if (key == "days") {
      // Null clears the day list, which is distinct from [], an empty list that stays set.
      if (value.is_null()) {
        hours.days.reset();
        continue;
      }
      if (!value.is_array()) return type_error("activeHours.days", "an array or null", value);
      std::vector<std::uint8_t> days;
      days.reserve(value.size());
      for (std::size_t i = 0; i < value.size(); ++i) {
        // The path names the element's index, so [1, 256] is reported at activeHours.days[1].
        const std::string where = "activeHours.days[" + std::to_string(i) + "]";
        // A cap of 255 makes the narrowing cast below keep every accepted value.
        auto day = read_unsigned(value[i], where, 255, "an integer from 0 to 255");
        if (!day) return Fail(day.error());
        days.push_back(static_cast<std::uint8_t>(*day));
      }
      hours.days = std::move(days);
    }
  }
  return hours;
}

}  // namespace

// Overlays each known key, in document order, onto a default Policy, so keys that are absent keep
// their defaults. The first refused value ends the read and returns its message.
std::expected<Policy, std::string> policy_from_json(const json::Value& value) {
  if (!value.is_object()) return Fail("expected a policy object, got " + describe(value));
  Policy policy;
  constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
  for (const auto& [key, v] : value.items()) {
    std::expected<void, std::string> step;
    // step starts out holding success. take either moves the read value into the field or stores
    // the error in step, which is checked after every key.
    auto take = [&step](auto result, auto& field) {
      if (result) {
        field = std::move(*result);
      } else {
        step = Fail(std::move(result.error()));
      }
    };
    if (key == "enabled") {
      take(read_bool(v, key), policy.enabled);
    } else if (key == "backend") {
      take(read_string(v, key), policy.backend);
    } else if (key == "ollamaModel") {
      take(read_optional_string(v, key), policy.ollama_model);
    } else if (key == "ollamaHost") {
      take(read_optional_string(v, key), policy.ollama_host);
    } else if (key == "vramBudgetMiB") {
      take(read_unsigned(v, key, u64_max, "an unsigned 64-bit integer"), policy.vram_budget_mib);
    } else if (key == "modelStorageQuotaBytes") {
      take(read_unsigned(v, key, u64_max, "an unsigned 64-bit integer"), policy.model_storage_quota_bytes);
    } else if (key == "idleOnlyMinutes") {
      // Read without take so that the value, which is checked to be no more than u32_max, is
      // narrowed explicitly and loses nothing.
      auto n = read_unsigned(v, key, u32_max, "an unsigned 32-bit integer");
      if (n) {
        policy.idle_only_minutes = static_cast<std::uint32_t>(*n);
      } else {
        step = Fail(std::move(n.error()));
      }
    } else if (key == "activeHours") {
      // Null clears the window. Other non-objects are refused here, before read_active_hours walks
      // the value's items.
      if (v.is_null()) {
        policy.active_hours.reset();
      } else if (!v.is_object()) {
        step = type_error(key, "an object or null", v);
      } else {
        take(read_active_hours(v), policy.active_hours);
      }
    } else if (key == "autostart") {
      take(read_bool(v, key), policy.autostart);
    } else if (key == "pauseOnBattery") {
      take(read_bool(v, key), policy.pause_on_battery);
    }
    // Any other key is ignored.
    if (!step) return Fail(std::move(step.error()));
  }
  return policy;
}

// The ordered JSON type keeps insertion order, so the ten keys always come out in this order, each
// present even when its value is null.
json::Ordered policy_to_json(const Policy& policy) {
  auto optional_text = [](const std::optional<std::string>& s) {
    return s ? json::Ordered(*s) : json::Ordered();
  };
  // A default-constructed json::Ordered is null, so "activeHours" becomes null when no window is
  // set.
  json::Ordered hours;  // null unless a window is set
  if (policy.active_hours) {
    const ActiveHours& h = *policy.active_hours;
    json::Ordered days;
    // Without days the value stays null. With days, array() runs before the loop, so an empty list
    // is written as [].
    if (h.days) {
      days = json::Ordered::array();
      for (const std::uint8_t d : *h.days) days.push_back(d);
    }
    hours = json::Ordered{{"start", h.start}, {"end", h.end}, {"days", std::move(days)}};
  }
  json::Ordered out = json::Ordered::object();
  out["enabled"] = policy.enabled;
  out["backend"] = policy.backend;
  out["ollamaModel"] = optional_text(policy.ollama_model);
  out["ollamaHost"] = optional_text(policy.ollama_host);
  out["vramBudgetMiB"] = policy.vram_budget_mib;
  out["modelStorageQuotaBytes"] = policy.model_storage_quota_bytes;
  out["idleOnlyMinutes"] = policy.idle_only_minutes;
  out["activeHours"] = std::move(hours);
  out["autostart"] = policy.autostart;
  out["pauseOnBattery"] = policy.pause_on_battery;
  return out;
}

// Duplicate keys and trailing data fail in parse_strict, and its message is passed on unchanged.
// After that the savePolicy argument's rules apply.
std::expected<Policy, std::string> parse_policy_text(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return Fail(std::move(value.error().message));
  return policy_from_json(*value);
}

// Two-space indent, non-ASCII text kept as raw UTF-8 rather than escaped, no trailing newline. The
// strict handler throws on invalid UTF-8, and that exception's text becomes the error.
std::expected<std::string, std::string> policy_file_text(const Policy& policy) {
  try {
    return policy_to_json(policy).dump(2, ' ', false, json::Ordered::error_handler_t::strict);
  } catch (const json::Ordered::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace zelm::policy
