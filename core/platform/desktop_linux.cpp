// The desktop on Linux: the XDG user folders and the system's own name, as GLib reads them (the same
// reading every desktop program makes), and xdg-open for showing a folder.

#include <glib.h>

#include <memory>

#include "platform/desktop.hpp"
#include "platform/desktop_posix.hpp"

namespace zelm::platform {

std::optional<std::filesystem::path> downloads_folder() {
  if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
      folder != nullptr && *folder != '\0') {
    return std::filesystem::path(folder);
  }
  const auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / "Downloads";
}

SystemDescription describe_system() {
  SystemDescription out{.os = std::nullopt, .kernel = detail::kernel_text()};
  // From os-release: the name the distribution gives itself, with its version.
  const std::unique_ptr<gchar, decltype(&g_free)> name(g_get_os_info(G_OS_INFO_KEY_PRETTY_NAME), g_free);
  if (name && *name.get() != '\0') out.os = std::string(name.get());
  return out;
}

std::expected<void, std::string> open_folder(const std::filesystem::path& folder) {
  const std::unique_ptr<gchar, decltype(&g_free)> program(g_find_program_in_path("xdg-open"), g_free);
  if (!program) return std::unexpected(std::string("xdg-open is not installed"));
  return detail::start_and_reap(program.get(), folder.string());
}

}  // namespace zelm::platform
