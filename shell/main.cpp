// ravilo-worker-ui: the ZELM Worker desktop application.

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string_view>

#include "app_state.hpp"
#include "bridge.hpp"
#include "commands.hpp"
#include "paths/paths.hpp"
#include "stdio_transport.hpp"

namespace {

using namespace zelm;

int usage() {
  std::fputs(
      "usage: ravilo-worker-ui --stdio\n"
      "  --stdio  read one JSON request per line on standard input, answer one line each\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // A worker or peer that goes away must not end us through a write.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 2 || std::string_view(argv[1]) != "--stdio") return usage();

  // The folder is chosen first: this is where the older product's wallet is
  // taken over when the new folder holds no credentials yet.
  paths::ResolvedDataDir resolved = paths::resolve_data_dir();
  if (resolved.warning) std::fprintf(stderr, "[zelm] %s\n", resolved.warning->c_str());

  shell::AppState state;
  state.data_folder = std::move(resolved.path);
  state.data_folder_warning = std::move(resolved.warning);
  state.legacy_fallback = resolved.legacy_fallback;
  if (auto layout = paths::ensure_layout(state.data_folder); !layout) {
    std::fprintf(stderr, "[zelm] cannot create data dir: %s\n", layout.error().text.c_str());
  }

  {
    shell::Bridge bridge(state, shell::build_command_table());
    shell::serve_stdio(bridge, std::cin, stdout);
  }
  shell::run_exit_handler(state);
  return 0;
}
