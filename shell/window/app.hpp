#pragma once

// The window mode's shared state and the actions the tray, the notifications
// and the test hook perform on it. Everything here runs on the GTK thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "shell/window/module.hpp"
#include "shell/window/window.hpp"

namespace zelm::shell::window {

inline constexpr const char* product_name = "ZELM Worker";
inline constexpr const char* icon_name = "ravilo-worker-ui";

struct Notification {
  std::string summary;
  std::string body;
};

struct App {
  explicit App(const Host& h) : host(h) {}

  const Host& host;
  // The window labelled "main" with its web view and their web context: made
  // when the window is first shown, let go `release_after_ms` after it was
  // closed (nullptr meanwhile).
  GtkWidget* main_window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  guint release_source = 0;
  unsigned release_after_ms = window::release_after_ms;
  std::string tray_kind;  // "appindicator" or "status-icon"
  GMainLoop* loop = nullptr;
  bool quitting = false;
  // For the test hook: how often the window was made; answered bridge calls
  // per command, and when each command was first answered (monotonic clock,
  // microseconds); every notification asked for, shown or not (no
  // notification server).
  int windows_made = 0;
  std::map<std::string, int> calls;
  std::map<std::string, std::int64_t> first_answer_us;
  std::vector<Notification> notifications;
};

// Brings the main window to the front, making it first when needed: show,
// un-minimise, focus.
void show_main_window(App& app);

// One tray menu action by item identifier: "show", "pause", "resume",
// "quit"; any other identifier does nothing.
void handle_menu_event(App& app, std::string_view item);

// The tray icon with its four items: a StatusNotifierItem when the session
// has a StatusNotifier host, a GtkStatusIcon otherwise.
void build_tray(App& app);

// A desktop notification; clicking it shows the main window.
void notify(App& app, std::string summary, std::string body);

// Tells the owner, while the window is hidden, of a worker that gave up or a
// revocation that completed.
void worker_changed(App& app, const WorkerChange& change);

// Saves the page's downloads into the owner's Downloads folder.
void handle_downloads(App& app, WebKitWebContext* context);

// The page's calls through the "zelm" message handler.
void connect_script_bridge(App& app, WebKitUserContentManager* manager);

// Reads test-hook requests on standard input when ZELM_WINDOW_TEST_HOOK=1.
void start_test_hook(App& app);

// Whether the main window is on screen.
[[nodiscard]] bool main_window_visible(const App& app);

}  // namespace zelm::shell::window
