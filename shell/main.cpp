// ravilo-worker-ui: the ZELM Worker desktop application.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "keeper/autostart.hpp"
#include "paths/paths.hpp"
#include "shell/app_state.hpp"
#include "shell/bridge.hpp"
#include "shell/commands.hpp"
#include "shell/ctl/ctl.hpp"
#include "shell/http/headless.hpp"
#include "shell/http/url_file.hpp"
#include "shell/lifecycle/command_line.hpp"
#include "shell/lifecycle/exit_signals.hpp"
#include "shell/lifecycle/instance.hpp"
#include "shell/stdio/stdio_transport.hpp"
#include "shell/version.hpp"
#include "shell/window/host.hpp"
#include "shell/window/loader.hpp"
#include "shell/work_history.hpp"
#include "supervisor/worker_record.hpp"

namespace {

using namespace zelm;
using shell::lifecycle::Mode;

bool has_display() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

// Everything a mode that runs the core shares: the data folder, the claim on
// it, the application state with its layout, and the exit signals.
struct Core {
  shell::AppState state;
  std::unique_ptr<shell::lifecycle::Instance> instance;
};

// Resolves the data folder and claims it. Nothing when another instance
// holds it or the claim fails: the reason has been said and `exit_status` is
// set.
std::unique_ptr<Core> start_core(Mode mode, bool background, int& exit_status) {
  // The folder is chosen first: this is where the older product's wallet is
  // taken over when the new folder holds no credentials yet.
  paths::ResolvedDataDir resolved = paths::resolve_data_dir();
  if (resolved.warning) std::fprintf(stderr, "[zelm] %s\n", resolved.warning->c_str());

  auto core = std::make_unique<Core>();
  auto claim = shell::lifecycle::claim_instance(resolved.path);
  if (!claim && claim.error().running) {
    const std::string folder = resolved.path.string();
    if (mode == Mode::window && background) {
      // Asked for no window (at sign-in, say): the running instance is all there is to it.
      std::fprintf(stderr, "[zelm] ZELM Worker is already running on %s\n", folder.c_str());
      exit_status = 0;
    } else if (mode == Mode::window) {
      // The running instance brings its window to the front; we are done.
      if (auto shown = shell::lifecycle::request_show(resolved.path); !shown) {
        std::fprintf(stderr, "[zelm] ZELM Worker is already running on %s, but %s\n", folder.c_str(),
                     shown.error().c_str());
        exit_status = 1;
      } else {
        exit_status = 0;
      }
    } else if (mode == Mode::headless) {
      std::fprintf(stderr,
                   "[zelm] ZELM Worker is already running on %s; its control panel address is in %s (or run "
                   "`ravilo-worker-ui ctl <command>`)\n",
                   folder.c_str(), (resolved.path / shell::http::url_file_name).string().c_str());
      exit_status = 0;
    } else {
      std::fprintf(stderr, "[zelm] ZELM Worker is already running on %s; stop it before starting another\n",
                   folder.c_str());
      exit_status = 1;
    }
    return nullptr;
  }
  if (!claim && !claim.error().no_folder) {
    // Without the lock a second instance could run on the same folder, and
    // the first to end would remove the other's files.
    std::fprintf(stderr,
                 "[zelm] ZELM Worker cannot lock its data folder (%s), so it does not start: two instances "
                 "must never share one data folder\n",
                 claim.error().text.c_str());
    exit_status = 1;
    return nullptr;
  }
  // A folder that cannot be made holds nothing to share: the app runs, and
  // the layout failure below and every launch say why it cannot keep files.
  if (claim) core->instance = std::move(*claim);

  core->state.data_folder = std::move(resolved.path);
  core->state.data_folder_warning = std::move(resolved.warning);
  core->state.legacy_fallback = resolved.legacy_fallback;
  core->state.opens_folders = mode == Mode::window;
  core->state.downloads_place = downloads::owner_place();
  if (auto layout = paths::ensure_layout(core->state.data_folder); !layout) {
    std::fprintf(stderr, "[zelm] cannot create data dir: %s\n", layout.error().message.c_str());
    return core;
  }
  // What an earlier version left open to other users becomes owner-only.
  if (auto tightened = paths::tighten_layout(core->state.data_folder); !tightened) {
    std::fprintf(stderr, "[zelm] %s\n", tightened.error().message.c_str());
  } else if (*tightened > 0) {
    std::fprintf(stderr, "[zelm] %s\n", paths::tightened_text(*tightened).c_str());
  }
  // A worker that an earlier start left running (killed where its workers could not end with it).
  if (auto leftover = supervisor::end_leftover_worker(core->state.data_folder); !leftover) {
    std::fprintf(stderr, "[zelm] %s\n", leftover.error().message.c_str());
  } else if (*leftover) {
    std::fprintf(stderr, "[zelm] %s\n", supervisor::leftover_ended_text(**leftover).c_str());
  }
  shell::start_work_history(core->state);
  return core;
}

int run_stdio(Core& core, const shell::lifecycle::StopRequest& stop) {
  shell::Bridge bridge(core.state, shell::build_command_table());
  if (core.instance) {
    const auto show = [] {
      std::fputs("[zelm] another start asked for the window; this instance runs in stdio mode\n", stderr);
    };
    if (auto listening = core.instance->listen(shell::ctl::instance_requests(bridge, show)); !listening)
      std::fprintf(stderr, "[zelm] %s\n", listening.error().c_str());
  }
  shell::serve_stdio(bridge, STDIN_FILENO, stdout, {.stop = &stop.latch(), .before_drain = [&] {
                                                      if (core.instance) core.instance->stop_listening();
                                                      shell::stop_workers(core.state);
                                                    }});
  return 0;
}

// The modes that run on their own carry the owner's last choice on (a worker
// started, kept paused, or a pause that ends at its moment), and keep the
// sign-in entry in step with the saved limits.
void carry_on(shell::AppState& state, bool sign_in_entry) {
  if (sign_in_entry) {
    if (auto kept = keeper::keep_autostart_in_step(state.data_folder); !kept)
      std::fprintf(stderr, "[zelm] %s\n", kept.error().c_str());
  }
  for (const std::string& note : state.contribution.restore(state.data_folder).notes)
    std::fprintf(stderr, "[zelm] %s\n", note.c_str());
}

int run_ctl(const shell::lifecycle::CommandLine& line) {
  // No hand-over here: ctl only looks for a running instance's socket.
  const std::vector<std::filesystem::path> folders = {paths::data_dir(), paths::legacy_data_dir()};
  return shell::ctl::run_ctl(folders, line.ctl_command, line.ctl_args, stdout, stderr);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const auto line = shell::lifecycle::parse_command_line(args);
  if (!line) {
    std::fprintf(stderr, "ravilo-worker-ui: %s\n%.*s", line.error().c_str(),
                 static_cast<int>(shell::lifecycle::usage_text.size()), shell::lifecycle::usage_text.data());
    return 2;
  }
  switch (line->mode) {
    case Mode::help:
      std::fwrite(shell::lifecycle::usage_text.data(), 1, shell::lifecycle::usage_text.size(), stdout);
      return 0;
    case Mode::version:
      std::printf("ZELM Worker %.*s\n", static_cast<int>(shell::app_version.size()),
                  shell::app_version.data());
      return 0;
    case Mode::ctl:
      return run_ctl(*line);
    case Mode::window:
    case Mode::stdio:
    case Mode::headless:
      break;
  }

  // Before any thread of ours starts: from here on an exit signal only wakes
  // the watcher. (ctl keeps the default signals: Ctrl-C simply ends it.)
  const auto routed = shell::lifecycle::route_exit_signals();

  Mode mode = line->mode;
  if (mode == Mode::window && !has_display()) {
    std::fputs("[zelm] no display (neither DISPLAY nor WAYLAND_DISPLAY is set): running headless\n", stderr);
    mode = Mode::headless;
  }
  // The window code is loaded only now that a window is wanted: the other
  // modes never map GTK and WebKitGTK.
  const shell::window::Module* window = nullptr;
  if (mode == Mode::window) {
    if (auto loaded = shell::window::load_module(); !loaded) {
      std::fprintf(stderr, "[zelm] cannot load the window module (%s): running headless\n",
                   loaded.error().c_str());
      mode = Mode::headless;
    } else {
      window = *loaded;
    }
  }
  if (mode == Mode::window && !window->open_display()) {
    std::fputs("[zelm] cannot open the display: running headless\n", stderr);
    mode = Mode::headless;
  }

  int exit_status = 0;
  auto core = start_core(mode, line->background, exit_status);
  if (!core) return exit_status;

  shell::lifecycle::StopRequest stop;
  if (!stop.ok()) {
    std::fputs("[zelm] cannot create an event descriptor\n", stderr);
    return 1;
  }
  std::expected<std::unique_ptr<shell::lifecycle::ExitSignalWatcher>, std::string> watcher =
      std::unexpected(routed ? std::string() : routed.error());
  if (routed) watcher = shell::lifecycle::watch_exit_signals([&stop](int) { stop.request(); });
  if (!watcher) std::fprintf(stderr, "[zelm] %s\n", watcher.error().c_str());

  if (mode != Mode::stdio || line->restore) carry_on(core->state, mode != Mode::stdio);
  if (mode == Mode::stdio) {
    exit_status = run_stdio(*core, stop);
  } else if (mode == Mode::window) {
    exit_status = shell::window::run_window(*window, core->state, core->instance.get(), stop,
                                            {.background = line->background});
  } else {
    exit_status = shell::http::run_headless(core->state, core->instance.get(), stop, {.port = line->port});
  }
  shell::run_exit_handler(core->state);
  return exit_status;
}
