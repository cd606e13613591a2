#include "shell/page/page_files.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace zelm::shell::page {

const PageFile* find_page_file(std::string_view url_path) {
  // An exact match against the table and nothing else: no path is ever
  // normalised or resolved, so "../" and the like simply match nothing.
  if (url_path == "/") url_path = "/index.html";
  const auto files = page_files();
  const auto it = std::lower_bound(files.begin(), files.end(), url_path,
                                   [](const PageFile& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || it->path != url_path) return nullptr;
  return &*it;
}

std::expected<std::string, std::string> decompress(const PageFile& file) {
  std::string out(file.size, '\0');
  std::size_t decoded = out.size();
  const auto result =
      BrotliDecoderDecompress(file.brotli.size(), reinterpret_cast<const uint8_t*>(file.brotli.data()),
                              &decoded, reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS) {
    return std::unexpected("cannot decompress " + std::string(file.path));
  }
  if (decoded != file.size) {
    return std::unexpected("cannot decompress " + std::string(file.path) + ": " + std::to_string(decoded) +
                           " bytes instead of " + std::to_string(file.size));
  }
  return out;
}

}  // namespace zelm::shell::page
