#pragma once

// The window mode: the GTK window showing the embedded page, the tray icon,
// desktop notifications and downloads. The module reaches the app only
// through the host table (module.hpp).
//
// Closing the window hides it and the app keeps running in the tray, as
// users of tray apps expect; a while after (release_after_ms) the window and
// its web view are let go, with their processes, so that a tray app costs
// what the headless app costs, and the page loads afresh when the window is
// shown again. Started with --background, the window is made only when it
// is first shown. The tray's Quit (or SIGTERM, SIGINT, SIGHUP, or the
// session ending) ends the app after every worker has been stopped.

#include "shell/window/module.hpp"

namespace zelm::shell::window {

// How long a closed window keeps its web view, in case it is shown again.
inline constexpr unsigned release_after_ms = 60000;

[[nodiscard]] bool open_display();

// Runs the window mode until the app quits and returns the exit status.
//
// Test hook, off by default: with ZELM_WINDOW_TEST_HOOK=1 the app reads one
// JSON request per line on standard input and answers on standard output in
// the stdio transport's shape ({"id","command","args"} in, {"id","ok"} or
// {"id","error"} out). Commands:
//   "eval" {"body"}          runs an async function body in the page and
//                            answers its JSON result
//   "window"                 whether the window is made ("made"), and the
//                            tray kind, how often the window was made
//                            ("madeCount"); once made, its label, title,
//                            visibility, size
//   "resize" {"width","height"}  asks for a window size
//   "screenshot" {"path"}    saves the whole screen as a PNG file
//   "menu" {"item"}          performs a tray action
//   "close"                  closes the window as its close button does
//   "releaseAfter" {"ms"}    how long a closed window keeps its web view
//   "calls"                  how many bridge calls the page made per command
//   "firstAnswers"           when each command was first answered
//                            (monotonic clock, microseconds)
//   "notifications"          the notifications asked for so far
// The end of standard input quits the app as the tray's Quit does.
[[nodiscard]] int run(const Host& host);

}  // namespace zelm::shell::window
