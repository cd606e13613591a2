#pragma once

// Internal: how a supervisor notes in its launch log what the keeper of the
// limits did.

#include <filesystem>
#include <string_view>

#include "supervisor/machine.hpp"

namespace zelm::supervisor {

// "[zelm] paused: " for a hold, "[zelm] stopped: " for a stop by the limits,
// "[zelm] resumed: " for a release.
[[nodiscard]] std::string_view request_note(Event::Kind kind);

// Appends "<note><reason>\n" to a launch log; a failure loses the line.
void note_in_log(const std::filesystem::path& log, std::string_view note, std::string_view reason);

}  // namespace zelm::supervisor
