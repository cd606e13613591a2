#pragma once

// The window mode's shared state and the actions the tray, the notifications
// and the test hook perform on it. Everything here runs on the GTK thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_state.hpp"
#include "shell/bridge.hpp"

namespace zelm::shell::window {

inline constexpr const char* product_name = "ZELM Worker";
inline constexpr const char* icon_name = "ravilo-worker-ui";

struct Notification {
  std::string summary;
  std::string body;
};

struct App {
  App(AppState& s, std::unique_ptr<Bridge> b) : state(s), bridge(std::move(b)) {}

  AppState& state;
  std::unique_ptr<Bridge> bridge;
  GtkWidget* main_window = nullptr;  // labelled "main"
  WebKitWebView* view = nullptr;
  std::string tray_kind;  // "appindicator" or "status-icon"
  GMainLoop* loop = nullptr;
  bool quitting = false;
  // Answered bridge calls per command, and when each command was first
  // answered (monotonic clock, microseconds), for the test hook.
  std::map<std::string, int> calls;
  std::map<std::string, std::int64_t> first_answer_us;
  // Every notification asked for, shown or not (no notification server).
  std::vector<Notification> notifications;
  // How often the worker watch has looked, for the test hook.
  int watch_ticks = 0;
};

// The icon theme folder beside the executable: <bin>/../share/icons.
[[nodiscard]] std::string icon_folder();

// Brings the main window to the front: show, un-minimise, focus.
void show_main_window(App& app);

// One tray menu action by item identifier: "show", "pause", "resume",
// "quit"; any other identifier does nothing. Pause, resume and the stop of
// quit run on the bridge's command thread, never on the GTK thread.
void handle_menu_event(App& app, std::string_view item);

// The tray icon with its four items: a StatusNotifierItem when the session
// has a StatusNotifier host, a GtkStatusIcon otherwise.
void build_tray(App& app);

// A desktop notification; clicking it shows the main window.
void notify(App& app, std::string summary, std::string body);

// Watches the current worker and notifies once when it gives up while the
// window is hidden.
void watch_worker(App& app);

// Saves the page's downloads into the owner's Downloads folder.
void handle_downloads(App& app, WebKitWebContext* context);

// The page's calls through the "zelm" message handler.
void connect_script_bridge(App& app, WebKitUserContentManager* manager);

// Reads test-hook requests on standard input when ZELM_WINDOW_TEST_HOOK=1.
void start_test_hook(App& app);

// Whether the main window is on screen.
[[nodiscard]] bool main_window_visible(const App& app);

}  // namespace zelm::shell::window
