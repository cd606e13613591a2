/*
 * Publishes the control-panel address in the data folder by writing it to a fresh, owner-only
 * temporary file beside the target and then renaming that over the fixed name. A failure before
 * the file exists is reported against the folder, a later one against the target. remove_url_file
 * discards its result.
 */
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
  // The temporary name is random and starts with a dot.
  auto temporary = sys::random_name((folder / (std::string(".") + url_file_name + ".")).string());
  if (!temporary) return failed_to_create(temporary.error());
  // O_EXCL with O_NOFOLLOW refuses any existing file or link at that name, and 0600 keeps the
  // token owner-only.
  auto fd = sys::open(*temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return failed_to_create(fd.error());
  // Each step runs only if the one before succeeded.
  auto written = sys::write_all(fd->get(), url, "\n");
  if (written) written = sys::flush(fd->get());
  if (written) written = sys::close(std::move(*fd));
  if (written) written = sys::rename(*temporary, target);
  // On any failure the temporary file is removed so none is left in the folder.
  if (!written) {
    (void)sys::remove_file(*temporary);
    return std::unexpected("cannot write " + target.string() + ": " + written.error().message());
  }
  return {};
}

void remove_url_file(const std::filesystem::path& folder) { (void)sys::remove_file(folder / url_file_name); }

}  // namespace zelm::shell::http
