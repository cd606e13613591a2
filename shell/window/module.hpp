#pragma once

// The window module's entry table: what the app finds in zelm-window.so.
//
// The window code (GTK, WebKitGTK, the tray, libnotify) lives in a module of
// its own so that the other modes never map those libraries. The module
// holds no copy of the core or the shell: it resolves them from the
// executable, which exports the zelm namespace for it. The app checks `abi`
// before it calls anything in the table.

#include "shell/app_state.hpp"
#include "shell/lifecycle/exit_signals.hpp"
#include "shell/lifecycle/instance.hpp"

namespace zelm::shell::window {

// Raised whenever the table or a type it passes changes shape.
inline constexpr int module_abi = 2;
inline constexpr const char* module_file_name = "zelm-window.so";
inline constexpr const char* module_entry_name = "zelm_window_module";

struct Module {
  int abi;
  // window.hpp says what these do.
  bool (*open_display)();
  int (*run)(AppState& state, lifecycle::Instance* instance, const lifecycle::StopRequest& stop);
};

}  // namespace zelm::shell::window

// The module's one entry point; its table lives as long as the process.
extern "C" const zelm::shell::window::Module* zelm_window_module();
