// policy.json on disk: reading it, and replacing it whole so that a reader
// (or a crash) never sees a half-written document.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "json/json.hpp"
#include "paths/paths.hpp"
#include "platform/files.hpp"
#include "platform/sys.hpp"
#include "policy/policy.hpp"
#include "policy/replace.hpp"

namespace zelm::policy {
namespace fs = std::filesystem;
namespace {

namespace sys = platform::sys;

PolicyError failure(std::string_view step, const fs::path& path, const std::string& why) {
  return PolicyError{std::string(step) + paths::display(path) + ": " + why};
}

// Far beyond any real policy; a file that is larger is not one.
constexpr std::size_t max_policy_bytes = 262144;

// Creates or truncates the file, writes every byte and flushes them to disk
// before it is renamed over the old document.
std::error_code write_flushed(const fs::path& path, std::string_view bytes) {
  auto f = sys::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!f) return f.error();
  if (auto written = sys::write_all(f->get(), bytes); !written) return written.error();
  if (auto flushed = sys::flush(f->get()); !flushed) return flushed.error();
  if (auto closed = sys::close(std::move(*f)); !closed) return closed.error();
  return {};
}

}  // namespace

namespace detail {

FileOps system_file_ops() {
  return FileOps{
      .rename = [](const fs::path& from, const fs::path& to) -> std::error_code {
        auto renamed = sys::rename(from, to);
        return renamed ? std::error_code() : renamed.error();
      },
      .exists = [](const fs::path& path) { return sys::exists(path); },
      .remove_file = [](const fs::path& path) -> std::error_code {
        auto removed = sys::remove_file(path);
        return removed ? std::error_code() : removed.error();
      },
  };
}

std::expected<void, PolicyError> move_into_place(const fs::path& temporary, const fs::path& target,
                                                 const FileOps& ops) {
  const std::error_code renamed = ops.rename(temporary, target);
  if (!renamed) return {};
  if (!ops.exists(target)) return std::unexpected(failure("cannot write ", target, renamed.message()));
  if (const std::error_code removed = ops.remove_file(target)) {
    return std::unexpected(failure("cannot replace ", target, removed.message()));
  }
  if (const std::error_code again = ops.rename(temporary, target)) {
    return std::unexpected(failure("cannot replace ", target, again.message()));
  }
  return {};
}

}  // namespace detail

std::expected<std::optional<Policy>, PolicyError> read_policy(const fs::path& folder) {
  const fs::path path = folder / paths::policy_file;
  auto text = sys::read_file(path, max_policy_bytes);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    if (text.error() == std::errc::file_too_large) {
      return std::unexpected(failure("cannot read ", path, "the file is larger than 256 KiB"));
    }
    return std::unexpected(failure("cannot read ", path, text.error().message()));
  }
  if (json::to_utf8_lossy(*text) != *text) {
    return std::unexpected(failure("cannot read ", path, "stream did not contain valid UTF-8"));
  }
  auto policy = parse_policy_text(*text);
  if (!policy) {
    return std::unexpected(
        PolicyError{paths::display(path) + " is not valid policy JSON: " + policy.error()});
  }
  return std::optional<Policy>(std::move(*policy));
}

std::expected<fs::path, PolicyError> write_policy(const fs::path& folder, const Policy& policy) {
  if (policy.active_hours) {
    auto compiled = policy.active_hours->compile();
    if (!compiled) return std::unexpected(PolicyError{compiled.error()});
  }
  if (auto made = paths::ensure_layout(folder); !made) {
    return std::unexpected(PolicyError{"cannot create data dir: " + made.error().text});
  }
  auto bytes = policy_file_text(policy);
  if (!bytes) return std::unexpected(PolicyError{"cannot serialize policy: " + bytes.error()});

  const fs::path target = folder / paths::policy_file;
  const fs::path temporary =
      folder / (std::string(paths::policy_file) + ".tmp-" + std::to_string(::getpid()));
  if (const std::error_code written = write_flushed(temporary, *bytes)) {
    return std::unexpected(failure("cannot write ", temporary, written.message()));
  }
  if (auto moved = detail::move_into_place(temporary, target, detail::system_file_ops()); !moved) {
    return std::unexpected(std::move(moved.error()));
  }
  if (auto flushed = sys::flush_folder(folder); !flushed) {
    return std::unexpected(failure("cannot flush ", folder, flushed.error().message()));
  }
  return target;
}

}  // namespace zelm::policy
