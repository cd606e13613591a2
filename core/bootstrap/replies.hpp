#pragma once

// What the engine's replies say, as setup reads them: the model list and the
// lines of the model download's progress stream.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelm::bootstrap {

// Whether a "/api/tags" body lists `name` ("name" itself or "name:<tag>").
[[nodiscard]] bool model_in_tags(std::string_view text, std::string_view name);

// One line of the model download's progress stream, as the run reads it.
struct ProgressLine {
  enum class Kind { skip, progress, error };
  Kind kind = Kind::skip;
  std::string text;  // the engine's status phrase (progress; empty when none) or its error text
  std::optional<std::uint64_t> completed;
  std::optional<std::uint64_t> total;
};
[[nodiscard]] ProgressLine read_progress_line(std::string_view line);

}  // namespace zelm::bootstrap
