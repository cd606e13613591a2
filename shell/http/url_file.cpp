#include "shell/http/url_file.hpp"

#include <fcntl.h>

#include "platform/files.hpp"
#include "platform/sys.hpp"

namespace zelm::shell::http {
namespace sys = platform::sys;

std::expected<void, std::string> write_url_file(const std::filesystem::path& folder, std::string_view url) {
  const std::filesystem::path target = folder / url_file_name;
  // Created exclusively, owner-only, under a name no one can plant a link at
  // beforehand, then flushed and renamed over the old file.
  const auto failed_to_create = [&](const std::error_code& error) {
    return std::unexpected("cannot create a file in " + folder.string() + ": " + error.message());
  };
  auto temporary = sys::random_name((folder / (std::string(".") + url_file_name + ".")).string());
  if (!temporary) return failed_to_create(temporary.error());
  auto fd = sys::open(*temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return failed_to_create(fd.error());
  auto written = sys::write_all(fd->get(), url, "\n");
  if (written) written = sys::flush(fd->get());
  if (written) written = sys::close(std::move(*fd));
  if (written) written = sys::rename(*temporary, target);
  if (!written) {
    (void)sys::remove_file(*temporary);
    return std::unexpected("cannot write " + target.string() + ": " + written.error().message());
  }
  return {};
}

void remove_url_file(const std::filesystem::path& folder) { (void)sys::remove_file(folder / url_file_name); }

std::expected<std::string, std::string> read_url_file(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / url_file_name;
  // Only a regular file, never through a link, and only as much as an
  // address can take: a planted FIFO, link or huge file cannot hang or
  // redirect the read.
  auto content = sys::read_file(path, 4096);
  if (!content) return std::unexpected("cannot read " + path.string() + ": " + content.error().message());
  while (!content->empty() && (content->back() == '\n' || content->back() == '\r')) content->pop_back();
  return std::move(*content);
}

}  // namespace zelm::shell::http
