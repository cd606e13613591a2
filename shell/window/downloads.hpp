#pragma once

// Where a file the page offers for download is saved.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelm::shell::window {

// A plain file name from the name the page suggests: its last path
// component, without control characters; "download" when nothing is left.
[[nodiscard]] std::string safe_file_name(std::string_view suggested);

// "<folder>/<name>", or "<stem> (N)<extension>" with the smallest N from 1
// for which `exists` is false; nothing when no N up to 9999 is free.
[[nodiscard]] std::optional<std::filesystem::path> unique_download_path(
    const std::filesystem::path& folder, std::string_view name,
    const std::function<bool(const std::filesystem::path&)>& exists);

}  // namespace zelm::shell::window
