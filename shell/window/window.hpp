#pragma once

// The window mode: the GTK window showing the embedded page, the tray icon,
// desktop notifications and downloads, all over the one Bridge.
//
// Closing the window hides it and the app keeps running in the tray, as
// users of tray apps expect; the tray's Quit (or SIGTERM, SIGINT, SIGHUP, or
// the session ending) ends the app after every worker has been stopped.

#include "shell/app_state.hpp"
#include "shell/lifecycle/exit_signals.hpp"
#include "shell/lifecycle/instance.hpp"

namespace zelm::shell::window {

// Opens the display; false when there is none or it cannot be opened (the
// caller then runs the headless mode).
[[nodiscard]] bool open_display();

// Runs the window mode until the app quits and returns the exit status. The
// caller has opened the display, claimed the instance (nullptr when the
// claim could not be made), made the data folder's layout and turned the
// exit signals into `stop`; `run` serves the instance's show requests and
// leaves its loop on `stop` as on the tray's Quit. It stops the workers
// before returning; the caller then runs the exit handler.
//
// Test hook, off by default: with ZELM_WINDOW_TEST_HOOK=1 the app reads one
// JSON request per line on standard input and answers on standard output in
// the stdio transport's shape ({"id","command","args"} in, {"id","ok"} or
// {"id","error"} out). Commands:
//   "eval" {"body"}          runs an async function body in the page and
//                            answers its JSON result
//   "window"                 the window's label, title, visibility, size and
//                            tray kind
//   "resize" {"width","height"}  asks for a window size
//   "screenshot" {"path"}    saves the whole screen as a PNG file
//   "menu" {"item"}          performs a tray action
//   "close"                  closes the window as its close button does
//   "calls"                  how many bridge calls the page made per command
//   "firstAnswers"           when each command was first answered
//                            (monotonic clock, microseconds)
//   "notifications"          the notifications asked for so far
// The end of standard input quits the app as the tray's Quit does.
[[nodiscard]] int run(AppState& state, lifecycle::Instance* instance, const lifecycle::StopRequest& stop);

}  // namespace zelm::shell::window
