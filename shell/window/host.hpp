#pragma once

// The app's side of the window module's boundary: the table of what the
// module may ask for (module.hpp), built over the app's state, its Bridge,
// the instance's show requests and the exit request.

#include "shell/app_state.hpp"
#include "shell/lifecycle/exit_signals.hpp"
#include "shell/lifecycle/instance.hpp"
#include "shell/window/module.hpp"

namespace zelm::shell::window {

struct WindowOptions {
  bool background = false;  // --background: no window until the owner asks for it
};

// Runs the window mode of a loaded module until the app quits and returns
// its exit status. The caller has opened the display, claimed the instance
// (nullptr when the claim could not be made), made the data folder's layout
// and turned the exit signals into `stop`. Every worker has been stopped when
// this returns; the caller then runs the exit handler.
[[nodiscard]] int run_window(const Module& module, AppState& state, lifecycle::Instance* instance,
                             const lifecycle::StopRequest& stop, WindowOptions options);

}  // namespace zelm::shell::window
