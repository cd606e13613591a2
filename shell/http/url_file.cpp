#include "url_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zelm::shell::http {
namespace {

std::string error_text(int error) { return std::generic_category().message(error); }

}  // namespace

std::expected<void, std::string> write_url_file(const std::filesystem::path& folder, std::string_view url) {
  const std::filesystem::path target = folder / url_file_name;
  // mkostemp creates the file exclusively, mode 0600, under a name no one can
  // plant a link at beforehand.
  std::string temporary = (folder / (std::string(".") + url_file_name + ".XXXXXX")).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected("cannot create a file in " + folder.string() + ": " + error_text(errno));
  const std::string content = std::string(url) + "\n";
  std::size_t written = 0;
  int error = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return std::unexpected("cannot write " + target.string() + ": " + error_text(error));
  }
  return {};
}

void remove_url_file(const std::filesystem::path& folder) { ::unlink((folder / url_file_name).c_str()); }

std::expected<std::string, std::string> read_url_file(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / url_file_name;
  // Non-blocking and not through a link: a planted FIFO or link cannot hang
  // or redirect the read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected("cannot read " + path.string() + ": " + error_text(errno));
  std::string content;
  char chunk[256];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || content.size() > 4096) break;
    content.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.pop_back();
  return content;
}

}  // namespace zelm::shell::http
