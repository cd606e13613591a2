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
[[nodiscard]] int run(const Host& host);

}  // namespace zelm::shell::window
