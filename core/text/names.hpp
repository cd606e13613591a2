#pragma once

// An enumeration's words: one table per enumeration, each value beside its text, read both ways.
//
//   constexpr text::Named<Phase> phase_names[] = {{Phase::checking, "checking"}, ...};
//   text::name_of(phase_names, Phase::checking)   // "checking"
//   text::value_named(phase_names, "checking")    // Phase::checking

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace zelm::text {

template <typename Enum>
using Named = std::pair<Enum, std::string_view>;

// The text of `value`; the first entry's for a value the table lacks (none, when it lists every value).
template <typename Enum, std::size_t N>
[[nodiscard]] constexpr std::string_view name_of(const Named<Enum> (&table)[N], Enum value) {
  for (const auto& [entry, name] : table) {
    if (entry == value) return name;
  }
  return table[0].second;
}

// The value whose text is `name`, exactly; nothing for a text the table lacks.
template <typename Enum, std::size_t N>
[[nodiscard]] constexpr std::optional<Enum> value_named(const Named<Enum> (&table)[N],
                                                        std::string_view name) {
  for (const auto& [entry, text] : table) {
    if (text == name) return entry;
  }
  return std::nullopt;
}

}  // namespace zelm::text
