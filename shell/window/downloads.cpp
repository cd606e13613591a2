/*
 * Routes the page's downloads into the owner's Downloads folder. handle_downloads hooks the
 * context's download-started signal, which in turn hooks each download's decide-destination,
 * finished and failed signals, all with the App as data. decide_destination cleans the suggested
 * name with safe_file_name and picks a free, numbered path with unique_download_path. on_failed
 * marks the download so that on_finished does not report it as saved, and each outcome reaches the
 * owner through notify.
 */
#include "shell/window/downloads.hpp"

#include <system_error>

#include "shell/window/app.hpp"

namespace zelm::shell::window {

// Steps run in this order: keep the last path component, drop control bytes, then strip leading
// spaces and dots; "../../.bashrc" becomes ".bashrc", then "bashrc".
std::string safe_file_name(std::string_view suggested) {
  const auto slash = suggested.find_last_of("/\\");
  if (slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
  std::string name;
  for (const char c : suggested) {
    // The cast keeps bytes from 0x80 up non-negative, so they pass and UTF-8 names survive; bytes
    // below 0x20 and DEL are dropped.
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) name.push_back(c);
  }
  const auto first = name.find_first_not_of(" .");
  if (first == std::string::npos) return "download";
  return name.substr(first);
}

std::optional<std::filesystem::path> unique_download_path(
    const std::filesystem::path& folder, std::string_view name,
    const std::function<bool(const std::filesystem::path&)>& exists) {
  const std::filesystem::path plain = folder / std::string(name);
  if (!exists(plain)) return plain;
  const std::filesystem::path file(name);
  const std::string stem = file.stem().string();
  const std::string extension = file.extension().string();
  // The stem and extension split at the last dot, so "a.tar.gz" gives "a.tar (1).gz"; a name
  // without a dot gets the number at its end.
  for (int n = 1; n <= 9999; ++n) {
    std::filesystem::path candidate = folder / (stem + " (" + std::to_string(n) + ")" + extension);
    if (!exists(candidate)) return candidate;
  }
  return std::nullopt;
}

namespace {

std::filesystem::path downloads_folder() {
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (folder) return folder;
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

gboolean decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  const std::filesystem::path folder = downloads_folder();
  std::error_code ec;
  // The error is ignored here; a folder that cannot be made leaves the download to fail, which
  // on_failed reports.
  std::filesystem::create_directories(folder, ec);
  const auto path = unique_download_path(
      folder, safe_file_name(suggested ? suggested : ""), [](const std::filesystem::path& p) {
        std::error_code e;
        // symlink_status, not status, so a symlink counts as taken even when its target is
        // missing.
        return std::filesystem::exists(std::filesystem::symlink_status(p, e));
      });
  if (!path) {
    // TRUE still tells WebKit that this handler dealt with the destination.
    webkit_download_cancel(download);
    return TRUE;
  }
  // Never over an existing file: a name taken since the check fails the
  // download, which the owner is told about.
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, path->c_str());
  return TRUE;
}

void on_finished(WebKitDownload* download, gpointer data) {
  App& app = *static_cast<App*>(data);
  // The flag set by on_failed keeps a failed download from also being announced as saved.
  if (g_object_get_data(G_OBJECT(download), "zelm-failed")) return;
  const char* destination = webkit_download_get_destination(download);
  if (!destination) return;
  const std::filesystem::path path(destination);
  notify(app, "Download saved",
         "Saved " + path.filename().string() + " in " + path.parent_path().string() + ".");
}

void on_failed(WebKitDownload* download, GError* error, gpointer data) {
  App& app = *static_cast<App*>(data);
  g_object_set_data(G_OBJECT(download), "zelm-failed", GINT_TO_POINTER(1));
  notify(app, "Download failed",
         std::string("The file could not be saved: ") + (error ? error->message : "unknown error") + ".");
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(decide_destination), data);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), data);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), data);
}

}  // namespace

void handle_downloads(App& app, WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), &app);
}

}  // namespace zelm::shell::window
