#pragma once

// The per-user data folder: where it is, its layout, launch-log names and
// reading the end of a launch log.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "error/error.hpp"
#include "platform/files.hpp"

namespace zelm::paths {

// A file-system failure: the error code and the text shown to the owner
// (which may carry a step and a path, e.g. "cannot remove <path>: <error>").
using FsError = error::SystemError;

// Entries of the data folder.
inline constexpr const char* policy_file = "policy.json";
// The owner's last choice (contributing, paused, stopped) and the control-plane address.
inline constexpr const char* intent_file = "intent.json";
inline constexpr const char* control_plane_file = "control-plane.json";
inline constexpr const char* device_key_file = "device-key.json";
inline constexpr const char* refresh_token_file = "refresh-token";
inline constexpr const char* model_cache_dir = "model-cache";
inline constexpr const char* logs_dir = "logs";
// Which worker process is ours (written by the supervisor).
inline constexpr const char* worker_record_file = "worker.json";

// The primary data folder: $HOME/Library/Application Support/ZELM, else
// $APPDATA/ZELM, else $USERPROFILE/AppData/Roaming/ZELM, else "ZELM".
[[nodiscard]] std::filesystem::path data_dir();
// The rule of data_dir for a folder of another name: $HOME/Library/Application Support/<name>, else
// $APPDATA/<name>, else $USERPROFILE/AppData/Roaming/<name>, else "<name>".
[[nodiscard]] std::filesystem::path per_user_folder(std::string_view name);

// Creates the folder, then its model-cache and logs sub-folders, each 0700
// whatever the umask (folders that exist are left as they are).
[[nodiscard]] std::expected<void, FsError> ensure_layout(const std::filesystem::path& folder);
// "cannot create data dir: " and the error's text, as every caller reports a failed ensure_layout.
[[nodiscard]] std::string layout_failure_text(const FsError& error);

// Takes the group's and others' permissions off the folder and everything of
// ours in it, at any depth (an earlier version made folders 0755 and files
// 0644): folders become 0700, files 0600. Links and what the model cache
// holds are left alone. The number of entries changed.
[[nodiscard]] std::expected<std::size_t, FsError> tighten_layout(const std::filesystem::path& folder);
// The start-up line (after "[zelm] ") for a tighten_layout that changed `count` entries.
[[nodiscard]] std::string tightened_text(std::size_t count);

// logs/sidecar-<unix ms>-<attempt>.log inside the folder; creates nothing.
[[nodiscard]] std::filesystem::path log_path(const std::filesystem::path& folder, std::uint32_t attempt);

// The last `limit` bytes (clamped to 1..1 MiB) of a log file directly inside
// the folder's logs sub-folder, as text with invalid UTF-8 replaced.
[[nodiscard]] std::expected<std::string, FsError> read_log_tail(const std::filesystem::path& folder,
                                                                const std::filesystem::path& file,
                                                                std::uint64_t limit);

// The text shown for a path (the platform's display form, lossy UTF-8).
[[nodiscard]] std::string display(const std::filesystem::path& path);

// A failed whole-file replacement as every caller reports it: "cannot write <path>: <error>" (or
// "cannot replace", "cannot flush").
[[nodiscard]] std::string replace_failure_text(const platform::sys::ReplaceFailure& failure);

// ---- Folder choice, legacy hand-over and credential wipe (legacy.cpp) ----

// The folder the application uses for this run, chosen once at start-up.
struct ResolvedDataDir {
  std::filesystem::path path;
  bool legacy_fallback = false;        // the hand-over failed: the legacy folder is in use
  std::optional<std::string> warning;  // the owner-facing explanation, only on fall-back
};

// The older product's folder: the same rule as data_dir with "Ravilo".
[[nodiscard]] std::filesystem::path legacy_data_dir();

// resolve_data_dir_from(data_dir(), legacy_data_dir()).
[[nodiscard]] ResolvedDataDir resolve_data_dir();

// The primary folder when it holds credentials or the hand-over from the
// legacy folder succeeds; otherwise the legacy folder with a warning.
[[nodiscard]] ResolvedDataDir resolve_data_dir_from(const std::filesystem::path& primary,
                                                    const std::filesystem::path& legacy);

// Copies device-key.json, refresh-token and policy.json (in that order) from
// the legacy folder into the new one where the new one lacks them, owner-only.
// All or nothing, also across a crash: the copies are made and flushed in a
// staging folder inside the new one before any is moved to its name, and the
// next resolve_data_dir_from finishes or discards what a crash interrupted.
// Returns the names copied.
[[nodiscard]] std::expected<std::vector<std::string>, FsError> migrate_legacy_session(
    const std::filesystem::path& legacy, const std::filesystem::path& new_folder);

// Deletes refresh-token, then device-key.json; a file already gone counts as
// deleted. Reports the first failure.
[[nodiscard]] std::expected<void, FsError> wipe_credentials(const std::filesystem::path& folder);

}  // namespace zelm::paths
