#include "paths/paths.hpp"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "error/try.hpp"
#include "json/json.hpp"
#include "platform/files.hpp"
#include "platform/sys.hpp"
#include "text/text.hpp"

namespace zelm::paths {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t max_tail_bytes = 1048576;

std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

namespace sys = platform::sys;

// The last `limit` bytes of a regular file, read from its size minus the limit, so a huge log costs the
// same as a small one. Anything else (a FIFO planted in logs, a device) is refused without waiting on it.
std::expected<std::string, FsError> read_tail_bytes(const fs::path& file, std::size_t limit) {
  auto f = sys::open_file(file, O_RDONLY);
  if (!f) return std::unexpected(error::system_error(f.error()));
  auto info = sys::file_info(f->get());
  if (!info) return std::unexpected(error::system_error(info.error()));
  const std::uint64_t start = info->size > limit ? info->size - limit : 0;
  std::string out(static_cast<std::size_t>(info->size - start), '\0');
  auto got = sys::pread_all(f->get(), out, start);
  if (!got) return std::unexpected(error::system_error(got.error()));
  out.resize(*got);
  return out;
}

// The canonical path of a log file directly inside `logs` (itself canonical). Every path outside it gets
// one answer, whether it exists or not, is a folder, a link or cannot be resolved at all, so the answer
// never tells what lies elsewhere; only a file missing directly in logs is reported as missing.
std::expected<fs::path, FsError> confine_to_logs(const fs::path& logs, const fs::path& file) {
  const FsError outside{std::make_error_code(std::errc::permission_denied),
                        "log file must be inside the app logs folder"};
  std::error_code ec;
  const fs::path target = fs::canonical(file, ec);
  if (!ec) {
    // Canonical paths have every link resolved: a link that leads elsewhere is outside.
    if (!target.has_parent_path() || target == target.root_path() || target.parent_path() != logs)
      return std::unexpected(outside);
    return target;
  }
  std::error_code other;
  const fs::path absolute = fs::absolute(file, other);
  if (other) return std::unexpected(outside);
  const fs::path name = absolute.filename();
  const fs::path parent = fs::canonical(absolute.parent_path(), other);
  if (other || parent != logs || name.empty() || name == "." || name == "..") return std::unexpected(outside);
  // A dangling or looping link in logs leads somewhere it cannot say: outside.
  if (fs::symlink_status(absolute, other).type() != fs::file_type::not_found) return std::unexpected(outside);
  return std::unexpected(error::system_error(ec));
}

}  // namespace

fs::path per_user_folder(std::string_view name) {
  if (auto home = env("HOME"); !home.empty())
    return fs::path(home) / "Library" / "Application Support" / name;
  if (auto appdata = env("APPDATA"); !appdata.empty()) return fs::path(appdata) / name;
  if (auto profile = env("USERPROFILE"); !profile.empty())
    return fs::path(profile) / "AppData" / "Roaming" / name;
  return fs::path(name);
}

fs::path data_dir() { return per_user_folder("ZELM"); }

std::expected<void, FsError> ensure_layout(const fs::path& folder) {
  for (const fs::path& p : {folder, folder / model_cache_dir, folder / logs_dir}) {
    if (auto made = sys::make_private_folders(p); !made)
      return std::unexpected(error::system_error(made.error()));
  }
  return {};
}

std::string layout_failure_text(const FsError& error) { return "cannot create data dir: " + error.message; }

std::expected<std::size_t, FsError> tighten_layout(const fs::path& folder) {
  std::size_t tightened = 0;
  const auto tighten = [&](const fs::path& entry) -> std::expected<void, FsError> {
    auto changed = sys::restrict_to_owner(entry);
    if (!changed)
      return std::unexpected(error::system_error(changed.error(), "cannot restrict " + display(entry)));
    tightened += *changed ? 1 : 0;
    return {};
  };
  ZELM_TRY(tighten(folder));
  std::error_code ec;
  // Links are not followed: what they lead to is not ours to change.
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // What the worker keeps in the model cache is its own.
    if (it.depth() == 0 && it->path().filename() == model_cache_dir) it.disable_recursion_pending();
    if (auto done = tighten(it->path()); !done) {
      // An entry removed meanwhile has nothing left to tighten.
      if (done.error().kind == std::errc::no_such_file_or_directory) continue;
      return std::unexpected(done.error());
    }
  }
  if (ec) return std::unexpected(error::system_error(ec, "cannot list " + display(folder)));
  return tightened;
}

std::string tightened_text(std::size_t count) {
  return "made " + std::to_string(count) +
         " entries of the data folder owner-only (an earlier version left them open to other users)";
}

fs::path log_path(const fs::path& folder, std::uint32_t attempt) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  return folder / logs_dir / ("sidecar-" + std::to_string(ms) + "-" + std::to_string(attempt) + ".log");
}

std::expected<std::string, FsError> read_log_tail(const fs::path& folder, const fs::path& file,
                                                  std::uint64_t limit) {
  std::error_code ec;
  const fs::path logs = fs::canonical(folder / logs_dir, ec);
  if (ec) return std::unexpected(error::system_error(ec));
  const auto target = ZELM_TRY(confine_to_logs(logs, file));
  const std::uint64_t clamped = std::clamp<std::uint64_t>(limit, 1, max_tail_bytes);
  auto bytes = ZELM_TRY(read_tail_bytes(target, static_cast<std::size_t>(clamped)));
  return text::to_utf8_lossy(bytes);
}

std::string display(const fs::path& path) { return text::to_utf8_lossy(path.native()); }

std::string replace_failure_text(const platform::sys::ReplaceFailure& failure) {
  return std::string(platform::sys::step_words(failure.step)) + display(failure.path) + ": " +
         failure.error.message();
}

}  // namespace zelm::paths
