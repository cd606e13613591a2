#pragma once

// The window module's boundary: the one entry point the app finds in
// zelm-window.so, and the table of what the module may ask of the app.
//
// The window code (GTK, WebKitGTK, the tray, libnotify) lives in a module of
// its own so that the other modes never map those libraries. Only plain C
// types cross the boundary: the module links nothing of the core or the
// shell and binds to no symbol of the executable, and the app exports none
// for it. The app checks `abi` before it calls anything in the table.

#include <cstddef>

namespace zelm::shell::window {

// Raised whenever a table or a type it passes changes shape.
inline constexpr int module_abi = 3;
inline constexpr const char* module_file_name = "zelm-window.so";
inline constexpr const char* module_entry_name = "zelm_window_module";

// A change of a worker, as the app tells it. The texts live only for the
// call.
struct WorkerChange {
  const char* worker;      // its handle
  const char* state;       // the state entered: "STARTING", "RUNNING", "PAUSED", "DOWN" or "ERROR"
  const char* last_error;  // nullptr when there is none
  bool revoked;            // the worker confirmed that this computer was revoked
};

// What the module hears from the app's own threads, from `listen` until
// `finish`: it hands each on to its own thread.
struct Listener {
  void* context;
  // Another start of the app asked for the window.
  void (*show)(void* context);
  void (*worker_changed)(void* context, const WorkerChange& change);
};

// Receives a reply or a page file; the bytes live only for the call.
using ReplyFn = void (*)(void* context, const char* envelope, std::size_t size);
using PageFileFn = void (*)(void* context, const char* data, std::size_t size, const char* content_type);

// What the module may ask of the app. Every function takes `app` first.
struct Host {
  void* app;
  // Started with --background: the window is not shown (nor made) until the
  // owner asks for it.
  bool background;
  // Becomes readable when the app is asked to end (an exit signal).
  int stop_fd;
  // The icon theme folder beside the executable (<bin>/../share/icons).
  const char* icon_folder;

  // One call of the page: `request` is the JSON text it posted
  // ({"command", "args"}), nullptr when it posted no JSON value. `reply` is
  // called once, on a thread of the app, with the reply envelope's JSON text
  // ({"ok": ...} or {"error": ...}).
  void (*call)(void* app, const char* request, std::size_t size, ReplyFn reply, void* context);
  // The embedded page file at `path` (e.g. "/index.html"), decompressed,
  // handed to `take`; false when there is none.
  bool (*page_file)(void* app, const char* path, PageFileFn take, void* context);

  // The tray's actions, in turn with the page's commands; they act on the
  // current worker. (The tray's Quit only leaves the run: `finish` stops the
  // workers and the owner's intent is kept for the next start.)
  void (*pause)(void* app);
  void (*resume)(void* app);

  // Starts telling `listener` about show requests and the workers' changes.
  void (*listen)(void* app, const Listener& listener);
  // Stops every worker, answers every call in flight and ends the listening;
  // nothing reaches the module afterwards.
  void (*finish)(void* app);
};

struct Module {
  int abi;
  // Opens the display; false when there is none or it cannot be opened (the
  // app then runs headless).
  bool (*open_display)();
  // Runs the window mode until the app quits and returns the exit status;
  // calls `finish` before it returns. window.hpp says what the mode does.
  int (*run)(const Host& host);
};

}  // namespace zelm::shell::window

// The module's one entry point; its table lives as long as the process.
extern "C" const zelm::shell::window::Module* zelm_window_module();
