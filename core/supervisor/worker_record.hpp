#pragma once

// The record of our worker in the data folder (worker.json): its process id and what tells that process
// from a later one with the same id (its start, its executable). A start finds a worker that an earlier
// run left behind (an app killed where the system cannot end its children with it, or a worker that undid
// its tie to the app) and ends it, so that one data folder never has two workers; a process that merely
// reused the id is never touched.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "error/error.hpp"

namespace zelm::supervisor {

// Notes the process just launched, owner-only. Best effort: a worker whose record cannot be written still
// ends with the app where the system allows it.
void record_worker(const std::filesystem::path& data_folder, pid_t pid);

// Removes the record when it still names this process (whose exit was seen).
void forget_worker(const std::filesystem::path& data_folder, pid_t pid);

// Ends (SIGKILL) the worker the record names when that very process still runs and is not a child of this
// process (ours then, watched by a supervisor here), and waits for it to end. The process id it ended,
// nothing when there was none to end, or why it could not be ended. The record is gone afterwards unless
// it names a worker of this process.
[[nodiscard]] std::expected<std::optional<std::uint32_t>, error::SystemError> end_leftover_worker(
    const std::filesystem::path& data_folder);

// The start-up line (after "[zelm] ") for a leftover worker ended.
[[nodiscard]] std::string leftover_ended_text(std::uint32_t pid);

}  // namespace zelm::supervisor
