#include "json/json.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelm::json {
namespace {

// A pointer iterator that publishes how far the parser has read. Only the
// second pass that locates a duplicate key uses it.
struct TrackingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at = nullptr;
  const char** furthest = nullptr;

  reference operator*() const { return *at; }
  TrackingIterator& operator++() {
    ++at;
    if (at > *furthest) *furthest = at;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& other) const { return at == other.at; }
};

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

// Line and column (both 1-based; column counts bytes) of the last byte the
// parser read, the one before `offset`. An error found at a line feed stays
// on the line that the feed ends.
Position position_of(std::string_view text, std::size_t offset) {
  Position p;
  const std::size_t end = std::min(offset, text.size());
  if (end == 0) return p;
  for (std::size_t i = 0; i + 1 < end; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  ++p.column;
  return p;
}

std::string at_text(const Position& p) {
  return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

// Builds the value like the library's own DOM parser. A key that its object
// already holds stops the parse; the key's number (counting every key of the
// text in reading order) lets a second pass find where it ends.
class StrictSax {
 public:
  StrictSax(Value& result, std::string_view text) : result_(result), text_(text) {}

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool v) { return put(Value(v)); }
  bool number_integer(Value::number_integer_t v) { return put(Value(v)); }
  bool number_unsigned(Value::number_unsigned_t v) { return put(Value(v)); }
  bool number_float(Value::number_float_t v, const Value::string_t&) { return put(Value(v)); }
  bool string(Value::string_t& v) { return put(Value(std::move(v))); }
  bool binary(Value::binary_t& v) { return put(Value::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(Value(Value::value_t::object)); }
  bool key(Value::string_t& k) {
    ++keys_seen_;
    auto [it, inserted] = open_.back()->get_ref<Value::object_t&>().emplace(k, nullptr);
    if (!inserted) {
      duplicate_ = k;
      return false;
    }
    slot_ = &it->second;
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Value(Value::value_t::array)); }
  bool end_array() {
    open_.pop_back();
    return true;
  }

  bool parse_error(std::size_t offset, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    const auto pos = position_of(text_, offset);
    // The library's text reads "[json.exception.parse_error.101] parse error at
    // line 1, column 5: syntax error ..."; keep what follows the position.
    std::string what = ex.what();
    if (const auto colon = what.find(": "); colon != std::string::npos) what.erase(0, colon + 2);
    error_ = ParseError{what + at_text(pos), pos.line, pos.column};
    return false;
  }

  std::optional<ParseError>& error() { return error_; }
  const std::optional<std::string>& duplicate() const { return duplicate_; }
  std::size_t keys_seen() const { return keys_seen_; }

 private:
  // Stores a finished value where it belongs and returns its place.
  Value* place(Value&& v) {
    if (open_.empty()) {
      result_ = std::move(v);
      return &result_;
    }
    Value& top = *open_.back();
    if (top.is_array()) {
      auto& items = top.get_ref<Value::array_t&>();
      items.push_back(std::move(v));
      // Stable while this element stays open: nothing else joins the array
      // until it is closed.
      return &items.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool put(Value&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Value&& container) {
    open_.push_back(place(std::move(container)));
    return true;
  }

  Value& result_;
  std::string_view text_;
  std::vector<Value*> open_;
  Value* slot_ = nullptr;
  std::size_t keys_seen_ = 0;
  std::optional<std::string> duplicate_;
  std::optional<ParseError> error_;
};

// Reads the text again, stopping at key number `index` (1-based), and
// reports how far the parser had read by then: the end of the duplicate key.
class KeyLocator : public nlohmann::json_sax<Value> {
 public:
  explicit KeyLocator(std::size_t index) : index_(index) {}
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return ++seen_ < index_; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  std::size_t index_;
  std::size_t seen_ = 0;
};

std::size_t end_of_key(std::string_view text, std::size_t index) {
  const char* furthest = text.data();
  TrackingIterator first{text.data(), &furthest};
  TrackingIterator last{text.data() + text.size(), &furthest};
  KeyLocator locator(index);
  try {
    (void)Value::sax_parse(first, last, &locator, Value::input_format_t::json, true);
  } catch (const std::exception&) {
    // Cannot happen for a text the first pass read up to this key.
  }
  return static_cast<std::size_t>(furthest - text.data());
}

// The whole reader: the library's lexer and parser under a strict handler.
std::expected<Value, ParseError> parse_with_library(std::string_view text) {
  Value result;
  StrictSax sax(result, text);
  bool ok = false;
  try {
    ok = Value::sax_parse(text.data(), text.data() + text.size(), &sax, Value::input_format_t::json, true);
  } catch (const std::exception& ex) {
    return std::unexpected(ParseError{ex.what(), 0, 0});
  }
  if (ok) return result;
  if (sax.duplicate()) {
    const auto pos = position_of(text, end_of_key(text, sax.keys_seen()));
    return std::unexpected(
        ParseError{"duplicate key \"" + *sax.duplicate() + "\"" + at_text(pos), pos.line, pos.column});
  }
  if (sax.error()) return std::unexpected(*sax.error());
  return std::unexpected(ParseError{"invalid JSON", 0, 0});
}

}  // namespace

std::expected<Value, ParseError> parse_strict(std::string_view text) { return parse_with_library(text); }

std::optional<std::uint64_t> as_u64(const Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<std::int64_t> as_i64(const Value& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::string pretty(const Ordered& v) { return v.dump(2, ' ', false, Ordered::error_handler_t::replace); }

}  // namespace zelm::json
