#pragma once

// Internal: the texts with which a supervisor shows and logs what the keeper
// of the limits did.

#include <filesystem>
#include <string>
#include <string_view>

namespace zelm::supervisor {

namespace limits_note {
inline constexpr std::string_view paused = "[zelm] paused: ";
inline constexpr std::string_view resumed = "[zelm] resumed: ";
inline constexpr std::string_view stopped = "[zelm] stopped: ";
}  // namespace limits_note

// What the last error says while the keeper holds the worker back.
[[nodiscard]] std::string waiting_text(std::string_view reason);

// Appends "<note><reason>\n" to a launch log; a failure loses the line.
void note_in_log(const std::filesystem::path& log, std::string_view note, std::string_view reason);

}  // namespace zelm::supervisor
