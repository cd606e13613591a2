#pragma once

// The window mode's shared state and the actions the tray and the
// notifications perform on it. Everything here runs on the GTK thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "shell/window/module.hpp"
#include "shell/window/window.hpp"

namespace zelm::shell::window {

inline constexpr const char* product_name = "ZELM Worker";
inline constexpr const char* icon_name = "ravilo-worker-ui";

struct App;

// Told what the window does as it happens, on the GTK thread. The app runs
// the window with none; another module built of the same window code may
// pass one to run_observed.
class Observer {
 public:
  virtual ~Observer() = default;
  // The state exists and its loop is about to run.
  virtual void started(App& app) = 0;
  // The main window was made (again, once it had been let go).
  virtual void window_made() = 0;
  // The page received the reply to a call that named `command`.
  virtual void answered(const std::string& command) = 0;
  // A notification was asked for, whether or not it could be shown.
  virtual void notified(const std::string& summary, const std::string& body) = 0;
};

struct App {
  App(const Host& h, Observer* o) : host(h), observer(o) {}

  const Host& host;
  Observer* const observer;  // nullptr when nothing observes the run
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

// Runs the window mode as run (window.hpp) does, telling `observer` (may be
// nullptr) what happens.
[[nodiscard]] int run_observed(const Host& host, Observer* observer);

// Whether the main window is on screen.
[[nodiscard]] bool main_window_visible(const App& app);

}  // namespace zelm::shell::window
