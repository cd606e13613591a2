#pragma once

// The sign-in entry kept in step with the owner's limits.

#include <expected>
#include <filesystem>
#include <string>

namespace zelm::keeper {

// Writes the entry that starts the running executable at sign-in when the saved limits ask for autostart,
// and removes it otherwise (also when no limits are saved). The error is one line for the log.
[[nodiscard]] std::expected<void, std::string> keep_autostart_in_step(const std::filesystem::path& folder);

}  // namespace zelm::keeper
