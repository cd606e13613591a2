#include "json/json.hpp"

#include <algorithm>
#include <iterator>
#include <set>
#include <vector>

namespace zelm::json {
namespace {

// A pointer iterator that publishes how far the parser has read, so that the
// SAX handler can tell where a duplicate key ends.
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

// Builds the value like the library's own DOM parser, refusing a key that an
// object already holds.
class StrictSax {
 public:
  StrictSax(Value& result, std::string_view text, const char** furthest)
      : dom_(result, false), text_(text), furthest_(furthest) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Value::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Value::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Value::number_float_t v, const Value::string_t& s) { return dom_.number_float(v, s); }
  bool string(Value::string_t& v) { return dom_.string(v); }
  bool binary(Value::binary_t& v) { return dom_.binary(v); }

  bool start_object(std::size_t n) {
    keys_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(Value::string_t& k) {
    if (!keys_.back().insert(k).second) {
      const auto pos = position_of(text_, static_cast<std::size_t>(*furthest_ - text_.data()));
      error_ = ParseError{"duplicate key \"" + k + "\"" + at_text(pos), pos.line, pos.column};
      return false;
    }
    return dom_.key(k);
  }
  bool end_object() {
    keys_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }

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

 private:
  nlohmann::detail::json_sax_dom_parser<Value> dom_;
  std::string_view text_;
  const char** furthest_;
  std::vector<std::set<std::string, std::less<>>> keys_;
  std::optional<ParseError> error_;
};

// Length of a valid UTF-8 sequence at `s`, or of the maximal invalid prefix
// (at least 1) with `valid` set to false.
std::size_t utf8_step(std::string_view s, std::size_t i, bool& valid) {
  const auto b = static_cast<unsigned char>(s[i]);
  valid = true;
  if (b < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    valid = false;
    return 1;
  }
  std::size_t n = 1;
  for (; n <= need; ++n) {
    if (i + n >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i + n]);
    const unsigned char l = n == 1 ? lo : 0x80, h = n == 1 ? hi : 0xBF;
    if (c < l || c > h) break;
  }
  if (n == need + 1) return n;
  valid = false;
  return n;
}

}  // namespace

std::expected<Value, ParseError> parse_strict(std::string_view text) {
  Value result;
  const char* furthest = text.data();
  StrictSax sax(result, text, &furthest);
  TrackingIterator first{text.data(), &furthest};
  TrackingIterator last{text.data() + text.size(), &furthest};
  bool ok = false;
  try {
    ok = Value::sax_parse(first, last, &sax, Value::input_format_t::json, true);
  } catch (const std::exception& ex) {
    return std::unexpected(ParseError{ex.what(), 0, 0});
  }
  if (!ok) {
    if (sax.error()) return std::unexpected(*sax.error());
    return std::unexpected(ParseError{"invalid JSON", 0, 0});
  }
  return result;
}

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

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    bool valid = false;
    const std::size_t n = utf8_step(bytes, i, valid);
    if (valid) {
      out.append(bytes.substr(i, n));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += n;
  }
  return out;
}

}  // namespace zelm::json
