// The sign-in entry on desktops that follow the XDG autostart rules (GNOME, KDE, Xfce and the others on
// Linux).

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "error/try.hpp"
#include "platform/autostart.hpp"
#include "platform/files.hpp"
#include "platform/sys.hpp"
#include "text/text.hpp"

namespace zelm::platform {
namespace {

namespace fs = std::filesystem;

// The file name under the autostart folder, whichever of XDG_CONFIG_HOME or HOME gives that
// folder. Turning the entry off removes only a file of this name, so an entry written under any
// other name would stay.
constexpr std::string_view entry_name = "ravilo-worker-ui.desktop";
// Far beyond any entry of ours.
constexpr std::size_t max_entry_bytes = 16384;

// One argument of an Exec line: quoted when it holds a reserved character, with `"`, `` ` ``, `$` and `\`
// escaped inside the quotes; then the value's own escaping doubles every backslash, and "%" becomes "%%"
// (it would start a field code).
std::expected<std::string, std::string> exec_argument(std::string_view argument) {
  // Desktop entry values must be UTF-8, so a path that is not valid UTF-8 is refused before its
  // bytes are looked at one by one.
  if (!text::is_valid_utf8(argument)) return std::unexpected(std::string("the path is not UTF-8 text"));
  bool reserved = false;
  for (const char c : argument) {
    // The cast to unsigned char keeps the bytes of multi-byte characters (0x80 and up) from
    // counting as control characters. A line break would let the path start a line of its own in
    // the entry, such as a second Exec line.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return std::unexpected(std::string("the path holds a line break or another control character"));
    }
    // A single reserved character anywhere quotes the whole argument. A percent sign is not in the
    // set, so it alone never causes quoting.
    reserved = reserved || std::string_view(" \t\"'\\><~|&;$*?#`()").find(c) != std::string_view::npos;
  }
  std::string out;
  if (reserved) out += '"';
  for (const char c : argument) {
    // Percent is doubled whether or not the argument is quoted; for example "/opt/100%/app"
    // becomes "/opt/100%%/app" with no quotes.
    if (c == '%') {
      out += "%%";
    } else if (reserved && (c == '"' || c == '`' || c == '$' || c == '\\')) {
      // Inside the quotes, `"` becomes two backslashes and then the quote mark, and `\` becomes
      // four backslashes. Reading the file back halves them once for the value and once more for
      // the Exec quoting.
      out += c == '\\' ? "\\\\\\\\" : std::string("\\\\") + c;
    } else {
      out += c;
    }
  }
  if (reserved) out += '"';
  return out;
}

}  // namespace

// An empty or relative XDG_CONFIG_HOME is not absolute, so it falls back to HOME. An empty HOME
// gives nothing rather than a relative ".config" path.
std::optional<fs::path> autostart_entry_path() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && fs::path(config).is_absolute()) return fs::path(config) / "autostart" / entry_name;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return fs::path(home) / ".config" / "autostart" / entry_name;
}

std::expected<std::string, std::string> xdg_autostart_entry(const fs::path& executable) {
  // The error from exec_argument passes through unchanged, as the test checks. Only the executable
  // is escaped; the fixed --background needs no escaping.
  auto program = ZELM_TRY(exec_argument(executable.native()));
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=ZELM Worker\n"
         "Comment=Starts ZELM Worker in the background when you sign in\n"
         "Exec=" +
         program +
         " --background\n"
         "Icon=ravilo-worker-ui\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::expected<void, std::string> set_autostart(bool enabled, const fs::path& executable) {
  const auto path = autostart_entry_path();
  if (!path) {
    // With no place for an entry, none can exist, so turning it off succeeds.
    if (!enabled) return {};
    return std::unexpected(std::string("cannot start at sign-in: neither XDG_CONFIG_HOME nor HOME is set"));
  }
  if (!enabled) {
    auto removed = sys::remove_file(*path);
    // A file that is already missing counts as removed, so turning off twice, or before ever
    // turning on, succeeds. The folder is left in place.
    if (!removed && removed.error() != std::errc::no_such_file_or_directory) {
      return std::unexpected("cannot remove " + path->string() + ": " + removed.error().message());
    }
    return {};
  }
  // The text is built before anything on disk is touched, so a path that cannot stand in an entry
  // fails without creating folders.
  auto text = xdg_autostart_entry(executable);
  if (!text) {
    return std::unexpected("cannot start at sign-in from " +
                           text::quote(executable.native(), text::Escape::controls) + ": " + text.error());
  }
  // When the file reads back with exactly the new text, nothing is written. A failed read, or a
  // missing or too-large file, just leads to a rewrite.
  if (auto current = sys::read_file(*path, max_entry_bytes); current && *current == *text) return {};
  std::error_code ec;
  // The autostart folder may not exist yet. The error_code overload turns a failure into a message
  // instead of an exception.
  fs::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected("cannot create " + path->parent_path().string() + ": " + ec.message());
  // The message joins the failed step's words, the path it was working on, and the system error
  // text.
  if (auto replaced = sys::replace_file(*path, *text); !replaced) {
    return std::unexpected(std::string(sys::step_words(replaced.error().step)) +
                           replaced.error().path.string() + ": " + replaced.error().error.message());
  }
  return {};
}

}  // namespace zelm::platform
