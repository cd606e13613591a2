/*
 * Turns the text of the kernel's process files into numbers, with no file access of its own. Every
 * parser returns nothing, or for fdinfo an error message, rather than a partial value. Each number
 * passes through number, which accepts only a whole string of digits that fits the type. Sums and
 * scalings are checked so they cannot wrap.
 */
#include <charconv>
#include <limits>
#include <map>
#include <utility>

#include "resources/readings.hpp"

namespace zelm::resources {
namespace {

template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters such as "7x", a minus sign on an unsigned type, an empty text, or a value
  // out of range all give nothing.
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> product(std::uint64_t a, std::uint64_t b) {
  // Dividing the maximum by a first checks whether a times b would pass 64 bits, without computing
  // the product.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::nullopt;
  return a * b;
}

// Line feeds are not stripped here, so callers cut a line at '\n' before trimming it.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

std::optional<ProcessStat> parse_stat(std::string_view text) {
  // The command name in parentheses may hold anything, spaces and
  // parentheses included: the fields are read after its last ')'.
  const auto open = text.find(" (");
  const auto close = text.rfind(')');
  // The pid is the text before the first " (", and it must be nothing but digits.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  const auto pid = number<std::uint32_t>(text.substr(0, open));
  if (!pid) return std::nullopt;

  // Fields 3 (state) to 22 (start time), counted as stat(5) numbers them.
  std::string_view rest = text.substr(close + 1);
  // fields[0] is field 3, so field n sits at n - 3. In "1 (x) S 0 1 1 0 -1 0 0 0 0 0 7 8 0 0 20 0
  // 1 0 5 100 9" the parent is 0, utime 7 and stime 8 (15 ticks), and the start is 5. Fewer than
  // 20 fields give nothing.
  std::string_view fields[20];
  for (auto& field : fields) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \n");
    field = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  const auto parent = number<std::uint32_t>(fields[4 - 3]);
  const auto user = number<std::uint64_t>(fields[14 - 3]);
  const auto system = number<std::uint64_t>(fields[15 - 3]);
  const auto start = number<std::uint64_t>(fields[22 - 3]);
  if (!parent || !user || !system || !start) return std::nullopt;
  if (*system > std::numeric_limits<std::uint64_t>::max() - *user) return std::nullopt;
  return ProcessStat{*pid, *parent, *user + *system, *start};
}

std::optional<std::uint64_t> parse_vmrss(std::string_view status) {
  constexpr std::string_view key = "VmRSS:";
  std::size_t at = key.size();
  // The key counts only at the start of the text or just after a line feed, so "XVmRSS:" does not
  // match.
  if (!status.starts_with(key)) {
    at = status.find("\nVmRSS:");
    if (at == std::string_view::npos) return std::nullopt;
    at += 1 + key.size();
  }
  std::string_view value = status.substr(at);
  value = trim(value.substr(0, value.find('\n')));
  // "\t    1720 kB" trims to "1720 kB", and dropping " kB" leaves 1720, which is 1761280 bytes;
  // any other unit gives nothing.
  if (!value.ends_with(" kB")) return std::nullopt;
  const auto kib = number<std::uint64_t>(trim(value.substr(0, value.size() - 3)));
  if (!kib) return std::nullopt;
  return product(*kib, 1024);
}

std::optional<std::uint64_t> parse_uptime(std::string_view text, std::uint64_t ticks_per_second) {
  const auto end = text.find_first_of(" \n");
  const std::string_view figure = text.substr(0, end);
  const auto dot = figure.find('.');
  const auto seconds = number<std::uint64_t>(figure.substr(0, dot));
  if (!seconds) return std::nullopt;
  std::uint64_t hundredths = 0;
  if (dot != std::string_view::npos) {
    const std::string_view fraction = figure.substr(dot + 1);
    // The fraction must have exactly two digits: "12345.6" gives nothing.
    if (fraction.size() != 2) return std::nullopt;
    const auto digits = number<std::uint64_t>(fraction);
    if (!digits) return std::nullopt;
    hundredths = *digits;
  }
  const auto whole = product(*seconds, ticks_per_second);
  if (!whole) return std::nullopt;
  // With 100 ticks a second, "12345.67" gives 1234500 + 67 = 1234567; the dot is optional, so "7"
  // gives 700.
  const std::uint64_t part = hundredths * ticks_per_second / 100;
  if (part > std::numeric_limits<std::uint64_t>::max() - *whole) return std::nullopt;
  return *whole + part;
}

std::expected<std::optional<DrmClient>, std::string> parse_fdinfo(std::string_view text) {
  // The keys that matter, each at most once.
  std::map<std::string_view, std::string_view> keys = {
      {"drm-driver", {}}, {"drm-pdev", {}}, {"drm-client-id", {}}, {"drm-memory-vram", {}}};
  // Keys outside the map are never recorded, so only the four tracked keys can count as repeated.
  std::map<std::string_view, bool> seen;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The key is the text before the first colon, untrimmed, so it must be spelt exactly.
    const auto key = keys.find(line.substr(0, colon));
    if (key == keys.end()) continue;
    if (std::exchange(seen[key->first], true))
      return std::unexpected("\"" + std::string(key->first) + "\" twice");
    key->second = trim(line.substr(colon + 1));
  }
  // A file without drm-driver is not a DRM client, which is no error.
  if (!seen["drm-driver"]) return std::optional<DrmClient>();
  if (keys["drm-driver"].empty()) return std::unexpected(std::string("an empty drm-driver"));
  if (!seen["drm-client-id"] || !number<std::uint64_t>(keys["drm-client-id"])) {
    return std::unexpected(std::string("no numeric drm-client-id"));
  }
  // drm-pdev may be absent and then adds an empty part, giving "i915  9".
  DrmClient client{.identity = std::string(keys["drm-driver"]) + " " + std::string(keys["drm-pdev"]) + " " +
                               std::string(keys["drm-client-id"]),
                   .vram_bytes = std::nullopt};
  if (seen["drm-memory-vram"]) {
    // The kernel writes a count of bytes, or of KiB or MiB with the unit after a space.
    const std::string_view value = keys["drm-memory-vram"];
    const auto space = value.find(' ');
    const std::string_view unit =
        space == std::string_view::npos ? std::string_view() : value.substr(space + 1);
    // The unit is whatever follows the first space: "3 MiB" is 3 × 1048576 bytes, while "3 GiB"
    // gets scale 0 and is refused.
    const std::uint64_t scale = unit.empty() ? 1 : unit == "KiB" ? 1024 : unit == "MiB" ? 1024 * 1024 : 0;
    const auto count = number<std::uint64_t>(value.substr(0, space));
    if (scale == 0 || !count)
      return std::unexpected("drm-memory-vram \"" + std::string(value) + "\" does not read");
    client.vram_bytes = product(*count, scale);
    if (!client.vram_bytes)
      return std::unexpected("drm-memory-vram \"" + std::string(value) + "\" is too large");
  }
  return client;
}

}  // namespace zelm::resources
