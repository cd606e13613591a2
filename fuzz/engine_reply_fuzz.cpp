// What the engine sends during setup (a model list, a line of download
// progress) must never crash the reader, and what the reader takes from it
// must really be in the text.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bootstrap/replies.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using zelm::bootstrap::ProgressLine;

  if (zelm::bootstrap::model_in_tags(text, "lfm3") && text.find("lfm3") == std::string_view::npos)
    std::abort();

  const ProgressLine line = zelm::bootstrap::read_progress_line(text);
  switch (line.kind) {
    case ProgressLine::Kind::skip:
      if (line.completed || line.total || !line.text.empty()) std::abort();
      break;
    case ProgressLine::Kind::error:
      if (text.find("\"error\"") == std::string_view::npos && text.find("\\u") == std::string_view::npos) {
        std::abort();
      }
      break;
    case ProgressLine::Kind::progress: {
      // Any JSON line reads as progress; what it carries must be in the text.
      const auto names = [&](std::string_view key) {
        return text.find(key) != std::string_view::npos || text.find("\\u") != std::string_view::npos;
      };
      if (!line.text.empty() && !names("\"status\"")) std::abort();
      if (line.completed && !names("\"completed\"")) std::abort();
      if (line.total && !names("\"total\"")) std::abort();
      break;
    }
  }
  return 0;
}
