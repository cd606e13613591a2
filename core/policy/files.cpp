// policy.json on disk: reading it, and replacing it whole so that a reader
// (or a crash) never sees a half-written document.

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "json/json.hpp"
#include "paths/paths.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/sys.hpp"
#include "policy/policy.hpp"
#include "policy/replace.hpp"
#include "text/text.hpp"

namespace zelm::policy {
namespace fs = std::filesystem;
namespace {

namespace sys = platform::sys;

PolicyError failure(PolicyErrorKind kind, std::string_view step, const fs::path& path,
                    const std::string& why) {
  return PolicyError{kind, std::string(step) + paths::display(path) + ": " + why};
}
PolicyError read_failure(const fs::path& path, const std::string& why) {
  return failure(PolicyErrorKind::read_failed, "cannot read ", path, why);
}
PolicyError write_failure(std::string_view step, const fs::path& path, const std::string& why) {
  return failure(PolicyErrorKind::write_failed, step, path, why);
}

// Far beyond any real policy; a file that is larger is not one.
constexpr std::size_t max_policy_bytes = 262144;

constexpr std::string_view temporary_prefix = "policy.json.tmp-";

// Writes every byte into a new file of an unguessable name (never an entry someone planted there) and
// flushes them to disk before it is renamed over the old document.
std::error_code write_flushed(const fs::path& path, std::string_view bytes) {
  auto f = sys::open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!f) return f.error();
  if (auto written = sys::write_all(f->get(), bytes); !written) return written.error();
  if (auto flushed = sys::flush(f->get()); !flushed) return flushed.error();
  if (auto closed = sys::close(std::move(*f)); !closed) return closed.error();
  return {};
}

// The process id a temporary name carries ("policy.json.tmp-<pid>" or "policy.json.tmp-<pid>-<random>").
std::optional<pid_t> saver_of(std::string_view name) {
  if (!name.starts_with(temporary_prefix)) return std::nullopt;
  name.remove_prefix(temporary_prefix.size());
  name = name.substr(0, name.find('-'));
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

// Removes the temporary files of saves whose process is gone (killed while saving); a save in flight in
// another process keeps its own.
void remove_leftovers(const fs::path& folder) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const auto pid = saver_of(it->path().filename().native());
    if (pid && !sys::process_exists(*pid)) (void)sys::remove_file(it->path());
  }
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
  if (!ops.exists(target)) return std::unexpected(write_failure("cannot write ", target, renamed.message()));
  if (const std::error_code removed = ops.remove_file(target)) {
    return std::unexpected(write_failure("cannot replace ", target, removed.message()));
  }
  if (const std::error_code again = ops.rename(temporary, target)) {
    return std::unexpected(write_failure("cannot replace ", target, again.message()));
  }
  return {};
}

}  // namespace detail

std::string_view code_of(PolicyErrorKind) { return "POLICY_INVALID"; }

std::expected<std::optional<Policy>, PolicyError> read_policy(const fs::path& folder) {
  const fs::path path = folder / paths::policy_file;
  auto text = sys::read_file(path, max_policy_bytes);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    if (text.error() == std::errc::file_too_large) {
      return std::unexpected(read_failure(path, "the file is larger than 256 KiB"));
    }
    return std::unexpected(read_failure(path, text.error().message()));
  }
  if (!text::is_valid_utf8(*text)) {
    return std::unexpected(read_failure(path, "stream did not contain valid UTF-8"));
  }
  auto policy = parse_policy_text(*text);
  if (!policy) {
    return std::unexpected(PolicyError{
        PolicyErrorKind::read_failed, paths::display(path) + " is not valid policy JSON: " + policy.error()});
  }
  return std::optional<Policy>(std::move(*policy));
}

std::expected<fs::path, PolicyError> write_policy(const fs::path& folder, const Policy& policy) {
  if (policy.active_hours) {
    auto compiled = policy.active_hours->compile();
    if (!compiled) return std::unexpected(PolicyError{PolicyErrorKind::invalid_hours, compiled.error()});
  }
  if (auto made = paths::ensure_layout(folder); !made) {
    return std::unexpected(
        PolicyError{PolicyErrorKind::write_failed, paths::layout_failure_text(made.error())});
  }
  auto bytes = policy_file_text(policy);
  if (!bytes)
    return std::unexpected(
        PolicyError{PolicyErrorKind::write_failed, "cannot serialize policy: " + bytes.error()});

  const fs::path target = folder / paths::policy_file;
  remove_leftovers(folder);
  auto name = sys::random_name(std::string(temporary_prefix) + std::to_string(::getpid()) + "-");
  if (!name)
    return std::unexpected(write_failure("cannot write ", folder / temporary_prefix, name.error().message()));
  const fs::path temporary = folder / *name;
  if (const std::error_code written = write_flushed(temporary, *bytes)) {
    (void)sys::remove_file(temporary);
    return std::unexpected(write_failure("cannot write ", temporary, written.message()));
  }
  if (auto moved = detail::move_into_place(temporary, target, detail::system_file_ops()); !moved) {
    return std::unexpected(std::move(moved.error()));
  }
  if (auto flushed = sys::flush_folder(folder); !flushed) {
    return std::unexpected(write_failure("cannot flush ", folder, flushed.error().message()));
  }
  return target;
}

}  // namespace zelm::policy
