#pragma once

// shell/page/page_files.hpp — the page files embedded in the executable, Brotli-compressed.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace zelm::shell::page {

struct PageFile {
  std::string_view path;          // URL path, e.g. "/index.html", "/assets/index-ab12cd34.js"
  std::string_view content_type;  // e.g. "text/html; charset=utf-8"
  std::string_view brotli;        // the stored compressed bytes
  std::size_t size;               // size once decompressed
  bool immutable;                 // fingerprinted asset: may be cached for a long time
};

// Every embedded file, sorted by path.
[[nodiscard]] std::span<const PageFile> page_files();

// "/" means "/index.html"; nullptr when the path is not in the table (never a file outside it).
[[nodiscard]] const PageFile* find_page_file(std::string_view url_path);

[[nodiscard]] std::expected<std::string, std::string> decompress(const PageFile& file);

}  // namespace zelm::shell::page
