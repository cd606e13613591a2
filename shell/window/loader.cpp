#include "shell/window/loader.hpp"

#include <dlfcn.h>

#include "platform/sys.hpp"

namespace zelm::shell::window {

std::vector<std::filesystem::path> module_paths(const std::filesystem::path& executable) {
  const std::filesystem::path bin = executable.parent_path();
  return {bin / module_file_name, bin.parent_path() / "lib" / "zelm-worker" / module_file_name};
}

std::expected<const Module*, std::string> load_module() {
  // The executable's own path, never the current folder or the environment:
  // whoever can choose the module's path runs code as the owner.
  auto executable = platform::sys::own_executable_path();
  if (!executable)
    return std::unexpected("cannot find the executable's path: " + executable.error().message());
  const auto paths = module_paths(*executable);
  const std::filesystem::path* found = nullptr;
  for (const auto& path : paths) {
    if (platform::sys::exists(path)) {
      found = &path;
      break;
    }
  }
  if (!found) {
    return std::unexpected(std::string(module_file_name) + " is neither in " +
                           paths[0].parent_path().string() + " nor in " + paths[1].parent_path().string());
  }

  // Every symbol is bound now, so that a module built against another
  // executable fails here and not in the middle of a run.
  void* handle = ::dlopen(found->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::unexpected(std::string(::dlerror()));
  auto* entry = reinterpret_cast<const Module* (*)()>(::dlsym(handle, module_entry_name));
  // A module that cannot be used stays mapped too: the libraries it brought
  // in may not be unloadable, and the app goes on without a window anyway.
  if (!entry) return std::unexpected(std::string(::dlerror()));
  const Module* module = entry();
  if (module->abi != module_abi) {
    return std::unexpected(found->string() + " has window interface " + std::to_string(module->abi) +
                           ", this app needs " + std::to_string(module_abi));
  }
  return module;
}

}  // namespace zelm::shell::window
