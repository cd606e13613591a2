/*
 * Checks and normalises the control-plane address the owner types, and keeps it as a one-key JSON
 * file in the data folder. normalise_control_plane_url checks the text is UTF-8, trims it and
 * drops trailing slashes, then requires an http or https prefix and passes the authority to
 * check_authority. load_control_plane_url reads the file with a 4096-byte cap, parses it strictly
 * and normalises the stored value again, so a hand-edited bad file is reported as read_failed and
 * never used. Only a missing file yields the default. save_control_plane_url normalises first and
 * touches the disk only when that succeeds: it lays out the folder, then replaces the file.
 */
#include "keeper/control_plane.hpp"

#include <charconv>
#include <system_error>

#include "json/json.hpp"
#include "paths/paths.hpp"
#include "platform/files.hpp"
#include "text/text.hpp"

namespace zelm::keeper {
namespace {

namespace sys = platform::sys;

// A real file is one short address; anything larger is not one.
constexpr std::size_t max_file_bytes = 4096;

// Every refusal from normalising and from check_authority goes through here, so each one carries
// the invalid_address kind and an owner-facing sentence.
ControlPlaneError invalid(std::string message) {
  return {ControlPlaneFailure::invalid_address, std::move(message)};
}

bool starts_with_case_blind(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

// Applies only to hosts without brackets; one byte outside this set, such as a double quote, makes
// the whole host invalid.
bool is_host_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Letters, digits, "-", ".", "_", and any byte of a non-ASCII (internationalised) name.
  return u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_';
}

// The whole string must parse as an unsigned decimal with nothing left over. "80x" stops at the x,
// so the end check fails. "" fails the emptiness test. "65536" parses but is out of range. A value
// too large for unsigned sets an error code.
bool is_port(std::string_view digits) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() && value >= 1 &&
         value <= 65535;
}

// The host and optional port after the scheme: a name or an IPv4 address, or an IPv6 address in brackets.
std::expected<void, ControlPlaneError> check_authority(std::string_view authority) {
  // The '@' is looked for before the host and port are split, so a "user:pw@host" form is refused
  // here and never read as host "user" with port "pw@host".
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected(invalid("The control-plane address must not contain a user name or password."));
  }
  std::string_view host = authority;
  std::string_view rest;
  // Inside the brackets only hex digits, colons and dots are allowed. close == 1 means the
  // brackets are empty, for example "[]". The host keeps its brackets, which is how the byte check
  // below knows to skip it.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos || close == 1 ||
        authority.substr(1, close - 1).find_first_not_of("0123456789abcdefABCDEF:.") !=
            std::string_view::npos) {
      return std::unexpected(invalid("The control-plane address has an invalid host name."));
    }
    host = authority.substr(0, close + 1);
    rest = authority.substr(close + 1);
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    rest = authority.substr(colon);
  }
  // An empty host comes from an empty authority (such as "///path" after the scheme) or from a
  // bare ":443".
  if (host.empty()) {
    return std::unexpected(
        invalid("The control-plane address must name a host, for example https://control.example.com."));
  }
  if (!host.starts_with('[')) {
    for (const char c : host) {
      if (!is_host_byte(c))
        return std::unexpected(invalid("The control-plane address has an invalid host name."));
    }
  }
  // After a bracketed host, anything other than ":digits" is refused as a port: "]x" fails here.
  // So does a trailing ":" alone, because is_port gets empty digits.
  if (!rest.empty() && (rest[0] != ':' || !is_port(rest.substr(1)))) {
    return std::unexpected(invalid("The control-plane address has an invalid port."));
  }
  return {};
}

// Each load failure becomes read_failed with the displayed path. A bad address found in the file
// therefore shows up as a read failure that carries normalising's sentence.
ControlPlaneError read_failure(const std::filesystem::path& path, const std::string& why) {
  return {ControlPlaneFailure::read_failed, "cannot read " + paths::display(path) + ": " + why};
}

}  // namespace

std::string_view code_of(ControlPlaneFailure) { return "CONTROL_PLANE_INVALID"; }

// The UTF-8 check comes first because trimming and the control-character test both work on the
// text as UTF-8.
std::expected<std::string, ControlPlaneError> normalise_control_plane_url(std::string_view text) {
  if (!text::is_valid_utf8(text))
    return std::unexpected(invalid("The control-plane address must be UTF-8 text."));
  std::string_view url = text::trim_white_space(text);
  while (url.ends_with('/')) url.remove_suffix(1);
  if (url.empty()) return std::string(default_control_plane_url);
  // This runs after trimming, so only spaces inside the address are refused.
  if (text::has_control_character(url) || url.find(' ') != std::string_view::npos) {
    return std::unexpected(
        invalid("The control-plane address must not contain spaces or control characters."));
  }
  std::string_view after_scheme;
  if (starts_with_case_blind(url, "https://")) {
    // 8 and 7 are the lengths of the two prefixes. The scheme's case is kept in the returned text.
    after_scheme = url.substr(8);
  } else if (starts_with_case_blind(url, "http://")) {
    after_scheme = url.substr(7);
  } else {
    return std::unexpected(invalid("The control-plane address must start with http:// or https://."));
  }
  // The authority ends at the first '/', '?' or '#'. When none is present, find_first_of returns
  // npos and substr takes the rest. The path, query and fragment get only the space and control
  // checks above.
  if (auto checked = check_authority(after_scheme.substr(0, after_scheme.find_first_of("/?#"))); !checked) {
    return std::unexpected(checked.error());
  }
  // The trimmed text is returned as written, not lowercased.
  return std::string(url);
}

std::expected<std::string, ControlPlaneError> load_control_plane_url(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / paths::control_plane_file;
  auto text = sys::read_file(path, max_file_bytes);
  if (!text) {
    // Only a missing file falls back to the default. Any other read error is returned, so an
    // unusable file is never silently replaced by the default.
    if (text.error() == std::errc::no_such_file_or_directory) return std::string(default_control_plane_url);
    if (text.error() == std::errc::file_too_large) {
      return std::unexpected(read_failure(path, "the file is larger than 4 KiB"));
    }
    return std::unexpected(read_failure(path, text.error().message()));
  }
  auto parsed = json::parse_strict(*text);
  // When parsing failed, the parser's own message is reported. When it parsed but has the wrong
  // shape, the fixed sentence is reported instead.
  if (!parsed || !parsed->is_object() || !parsed->contains("url") || !(*parsed)["url"].is_string()) {
    return std::unexpected(
        read_failure(path, parsed ? "expected an object with the text \"url\"" : parsed.error().message));
  }
  // The stored value is normalised again, so an address edited by hand is held to the same rules
  // as one typed in the window.
  auto url = normalise_control_plane_url((*parsed)["url"].get_ref<const std::string&>());
  if (!url) return std::unexpected(read_failure(path, url.error().message));
  return url;
}

std::expected<std::string, ControlPlaneError> save_control_plane_url(const std::filesystem::path& folder,
                                                                     std::string_view text) {
  // Normalising happens before any disk access. A refused address returns its invalid_address
  // error and leaves the stored file as it was, while empty text stores the default explicitly.
  auto url = normalise_control_plane_url(text);
  if (!url) return url;
  if (auto made = paths::ensure_layout(folder); !made) {
    return std::unexpected(
        ControlPlaneError{ControlPlaneFailure::write_failed, paths::layout_failure_text(made.error())});
  }
  // Only the normalised address is written, so the file holds exactly one key.
  json::Ordered out = json::Ordered::object();
  out["url"] = *url;
  if (auto replaced = sys::replace_file(folder / paths::control_plane_file, json::pretty(out)); !replaced) {
    return std::unexpected(
        ControlPlaneError{ControlPlaneFailure::write_failed, paths::replace_failure_text(replaced.error())});
  }
  // The caller gets the normalised address, which may differ from the text passed in.
  return url;
}

}  // namespace zelm::keeper
