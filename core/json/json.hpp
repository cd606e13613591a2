#pragma once

// Strict reading of JSON that comes from outside the process (files, the
// worker, the engine, the command transports), and the writer types.
//
// The reader rejects a key given twice in one object, anything after the
// value, a NUL byte anywhere, and invalid UTF-8; every failure names the
// line and column.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelm::json {

// Records we send are written with keys in their documented order.
using Ordered = nlohmann::ordered_json;
// Values we read; key order does not matter there.
using Value = nlohmann::json;

struct ParseError {
  std::string message;  // e.g. "duplicate key \"enabled\" at line 3 column 12"
  std::size_t line = 0;
  std::size_t column = 0;
};

[[nodiscard]] std::expected<Value, ParseError> parse_strict(std::string_view text);

// Integer accessors that keep the full 64-bit range and refuse fractions,
// negatives (for unsigned) and values out of range. They return nothing when
// the value is not such an integer.
[[nodiscard]] std::optional<std::uint64_t> as_u64(const Value& v);
[[nodiscard]] std::optional<std::int64_t> as_i64(const Value& v);

// The value, or null when there is none (a member our records always carry).
template <typename T>
[[nodiscard]] Ordered or_null(const std::optional<T>& value) {
  return value ? Ordered(*value) : Ordered(nullptr);
}

// Two-space pretty print, as the documented file forms use.
[[nodiscard]] std::string pretty(const Ordered& v);

}  // namespace zelm::json
