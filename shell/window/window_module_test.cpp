// The window module, loaded from beside the executable or from an
// installation's lib/zelm-worker, and each way it can fail to load: the app
// says so in one line and runs headless. The app is copied into a scratch
// folder with whatever module the case needs; the display named cannot be
// opened, so a module that loads ends in the display fall-back.

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <sstream>

#include "process_tools.hpp"
#include "shell/window/module.hpp"
#include "zelm/testing/files.hpp"
#include "zelm/testing/temp_dir.hpp"

namespace zelm::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::window::module_abi;

const fs::path bin_dir = ZELM_BIN_DIR;
const fs::path built_module = bin_dir / "zelm-window.so";
const fs::path other_abi_module = ZELM_OTHER_ABI_MODULE;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct Outcome {
  std::string url;
  std::optional<int> status;
  std::vector<std::string> err;
};

// Runs the app in window mode until it serves headless, then ends it.
Outcome run_until_headless(const fs::path& exe, const fs::path& home) {
  Child app({exe.string(), "--port", "0"},
            {"HOME=" + home.string(), "DISPLAY=zelm-test-no-such-display", "GDK_BACKEND=x11"});
  Outcome outcome;
  outcome.url = app.first_line().value_or("");
  app.signal(SIGTERM);
  outcome.status = app.wait_exit(60s);
  outcome.err = lines_of(app.err());
  return outcome;
}

struct Case {
  std::string name;
  // Puts the modules in place under the installation root.
  std::function<void(const fs::path& root)> lay_out;
  // The line on standard error that says what became of the window.
  std::function<std::string(const fs::path& root)> expected;
};

const std::string no_display = "[zelm] cannot open the display: running headless";

std::string not_loaded(const std::string& reason) {
  return "[zelm] cannot load the window module (" + reason + "): running headless";
}

void copy_into(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to);
}

TEST(WindowModule, LoadsFromEitherPlaceOrSaysWhyAndRunsHeadless) {
  const std::vector<Case> cases = {
      {"beside the executable",
       [](const fs::path& root) { copy_into(built_module, root / "bin/zelm-window.so"); },
       [](const fs::path&) { return no_display; }},
      {"installed layout",
       [](const fs::path& root) { copy_into(built_module, root / "lib/zelm-worker/zelm-window.so"); },
       [](const fs::path&) { return no_display; }},
      {"no module", [](const fs::path&) {},
       [](const fs::path& root) {
         return not_loaded("zelm-window.so is neither in " + (root / "bin").string() + " nor in " +
                           (root / "lib/zelm-worker").string());
       }},
      {"not a library",
       [](const fs::path& root) { write_file(root / "bin/zelm-window.so", std::string(128, 'x')); },
       [](const fs::path& root) {
         return not_loaded((root / "bin/zelm-window.so").string() + ": invalid ELF header");
       }},
      {"another interface version",
       [](const fs::path& root) { copy_into(other_abi_module, root / "bin/zelm-window.so"); },
       [](const fs::path& root) {
         return not_loaded((root / "bin/zelm-window.so").string() + " has window interface " +
                           std::to_string(module_abi + 1) + ", this app needs " + std::to_string(module_abi));
       }},
      {"the one beside the executable comes first",
       [](const fs::path& root) {
         copy_into(other_abi_module, root / "bin/zelm-window.so");
         copy_into(built_module, root / "lib/zelm-worker/zelm-window.so");
       },
       [](const fs::path& root) {
         return not_loaded((root / "bin/zelm-window.so").string() + " has window interface " +
                           std::to_string(module_abi + 1) + ", this app needs " + std::to_string(module_abi));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root("zelm-module"), home;
    copy_into(bin_dir / "ravilo-worker-ui", root.path() / "bin/ravilo-worker-ui");
    c.lay_out(root.path());

    const Outcome outcome = run_until_headless(root.path() / "bin/ravilo-worker-ui", home.path());
    EXPECT_TRUE(std::regex_match(outcome.url, std::regex(R"(http://127\.0\.0\.1:\d+/\?token=[0-9a-f]{64})")))
        << outcome.url;
    EXPECT_EQ(outcome.status, 0);
    std::vector<std::string> window_lines;
    for (const auto& line : outcome.err)
      if (line.find("display") != std::string::npos || line.find("window") != std::string::npos)
        window_lines.push_back(line);
    EXPECT_EQ(window_lines, std::vector<std::string>{c.expected(root.path())});
  }
}

// The module binds to nothing of the executable: any program can load it
// and read its table.
TEST(WindowModule, LoadsIntoAProgramThatExportsNothingForIt) {
  void* handle = ::dlopen(built_module.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  auto* entry =
      reinterpret_cast<const shell::window::Module* (*)()>(::dlsym(handle, shell::window::module_entry_name));
  ASSERT_NE(entry, nullptr) << ::dlerror();
  const shell::window::Module* module = entry();
  EXPECT_EQ(module->abi, module_abi);
  EXPECT_NE(module->open_display, nullptr);
  EXPECT_NE(module->run, nullptr);
  // Its libraries stay mapped, as in the app.
}

// The other modes never map the window's libraries.
TEST(WindowModule, HeadlessMapsNoWindowLibrary) {
  ASSERT_TRUE(fs::exists(built_module));
  TempDir home;
  Child app({(bin_dir / "ravilo-worker-ui").string(), "--headless", "--port", "0"},
            {"HOME=" + home.path().string()});
  ASSERT_TRUE(app.first_line());
  const std::string maps = read_file("/proc/" + std::to_string(app.pid()) + "/maps");
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(60s), 0);
  EXPECT_NE(maps.find("ravilo-worker-ui"), std::string::npos);
  for (const char* library :
       {"zelm-window.so", "libgtk-3", "libgdk-3", "libwebkit2gtk", "libayatana", "libnotify"}) {
    SCOPED_TRACE(library);
    EXPECT_EQ(maps.find(library), std::string::npos);
  }
}

}  // namespace
}  // namespace zelm::testing
