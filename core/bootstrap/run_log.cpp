/*
 * Opens one log file per setup run and appends notes to it. The file is named by the wall-clock
 * milliseconds under the data folder's logs directory. With an empty folder, a layout that cannot
 * be made or a failed open, the log holds no file and every note is dropped.
 */
#include <fcntl.h>

#include <chrono>
#include <string>

#include "bootstrap/setup_internal.hpp"
#include "paths/paths.hpp"
#include "platform/files.hpp"

namespace zelm::bootstrap {

RunLog RunLog::open(const std::filesystem::path& data_folder) {
  if (data_folder.empty() || !paths::ensure_layout(data_folder)) return RunLog({}, std::nullopt);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::filesystem::path path = data_folder / paths::logs_dir / ("setup-" + std::to_string(ms) + ".log");
  auto fd = platform::sys::open_private_file(path, O_WRONLY | O_APPEND);
  if (!fd) return RunLog({}, std::nullopt);
  RunLog log(std::move(*fd), std::move(path));
  log.note("=== ZELM engine setup ===");
  return log;
}

void RunLog::note(std::string_view line) {
  // With no file, the note is simply dropped, so callers never need to check whether the log
  // opened.
  if (!fd_.valid()) return;
  // A lost note is not worth failing setup over.
  (void)platform::sys::write_all(fd_.get(), line, "\n");
}

}  // namespace zelm::bootstrap
