#pragma once

// Finding and loading the window module, in the executable (which links no
// GTK itself).

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "shell/window/module.hpp"

namespace zelm::shell::window {

// Where the module may be, in the order looked at: beside the executable (a
// build tree) and in <prefix>/lib/zelm-worker (an installation, whose
// executable is <prefix>/bin/ravilo-worker-ui).
[[nodiscard]] std::vector<std::filesystem::path> module_paths(const std::filesystem::path& executable);

// Loads the module found first in `module_paths` of the running executable
// and checks its interface version. The error is one sentence for the
// owner, with the loader's own text where it has one. A loaded module stays
// for the life of the process: GTK's threads cannot be unloaded.
[[nodiscard]] std::expected<const Module*, std::string> load_module();

}  // namespace zelm::shell::window
