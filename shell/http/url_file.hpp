#pragma once

// The control panel's address, token included, in the data folder: the one
// file that holds the token. Written atomically and owner-only; removed when
// the headless instance ends.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zelm::shell::http {

inline constexpr const char* url_file_name = "control-panel-url";

// Writes "<url>\n" through an owner-only temporary file, flushed, then renamed.
[[nodiscard]] std::expected<void, std::string> write_url_file(const std::filesystem::path& folder,
                                                              std::string_view url);
void remove_url_file(const std::filesystem::path& folder);

}  // namespace zelm::shell::http
