// The window module's entry point.

#include "shell/window/module.hpp"

#include "shell/window/window.hpp"

// The exported C entry that the loader looks up by name returns a static table with the interface
// version, open_display and run.
extern "C" __attribute__((visibility("default"))) const zelm::shell::window::Module* zelm_window_module() {
  using namespace zelm::shell::window;
  static const Module table = {.abi = module_abi, .open_display = &open_display, .run = &run};
  return &table;
}
