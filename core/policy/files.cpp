// policy.json on disk: reading it, and replacing it whole so that a reader
// (or a crash) never sees a half-written document.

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
#include "text/text.hpp"

namespace zelm::policy {
namespace fs = std::filesystem;
namespace {

namespace sys = platform::sys;

// Every read failure shares the "cannot read <path>: <why>" form and the read_failed kind, with
// the path rendered through paths::display.
PolicyError read_failure(const fs::path& path, const std::string& why) {
  return PolicyError{PolicyErrorKind::read_failed, "cannot read " + paths::display(path) + ": " + why};
}

// Far beyond any real policy; a file that is larger is not one.
constexpr std::size_t max_policy_bytes = 262144;

}  // namespace

// Every PolicyErrorKind maps to the same code, so a caller that must tell the kinds apart has to
// look at the kind itself, not at the code.
std::string_view code_of(PolicyErrorKind) { return "POLICY_INVALID"; }

// A missing file gives an empty optional, meaning no policy at all; every other failure is an
// error. The active-hours window is not compiled here, so a stored window that is invalid still
// reads without error.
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
  // UTF-8 is checked before parsing, so bad bytes are reported as an unreadable file rather than
  // as a JSON error.
  if (!text::is_valid_utf8(*text)) {
    return std::unexpected(read_failure(path, "stream did not contain valid UTF-8"));
  }
  // Parse failures keep the read_failed kind but use their own wording, with the parser's message
  // appended after the displayed path.
  auto policy = parse_policy_text(*text);
  if (!policy) {
    return std::unexpected(PolicyError{
        PolicyErrorKind::read_failed, paths::display(path) + " is not valid policy JSON: " + policy.error()});
  }
  return std::optional<Policy>(std::move(*policy));
}

std::expected<fs::path, PolicyError> write_policy(const fs::path& folder, const Policy& policy) {
  // Hours are validated before anything else, so an invalid window fails before any folder is
  // created or any file is touched.
  if (policy.active_hours) {
    auto compiled = policy.active_hours->compile();
    if (!compiled) return std::unexpected(PolicyError{PolicyErrorKind::invalid_hours, compiled.error()});
  }
  if (auto made = paths::ensure_layout(folder); !made) {
    return std::unexpected(
        PolicyError{PolicyErrorKind::write_failed, paths::layout_failure_text(made.error())});
  }
  // Serializing before the replacement means a policy that cannot be encoded leaves the existing
  // file and folder contents as they were.
  auto bytes = policy_file_text(policy);
  if (!bytes)
    return std::unexpected(
        PolicyError{PolicyErrorKind::write_failed, "cannot serialize policy: " + bytes.error()});

  const fs::path target = folder / paths::policy_file;
  if (auto replaced = sys::replace_file(target, *bytes); !replaced) {
    return std::unexpected(
        PolicyError{PolicyErrorKind::write_failed, paths::replace_failure_text(replaced.error())});
  }
  return target;
}

}  // namespace zelm::policy
