// A window module of another interface version, which the app must refuse
// (built for the tests only).

#include "shell/window/module.hpp"

extern "C" const zelm::shell::window::Module* zelm_window_module() {
  static const zelm::shell::window::Module table = {
      .abi = zelm::shell::window::module_abi + 1, .open_display = nullptr, .run = nullptr};
  return &table;
}
