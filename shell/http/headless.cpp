/*
 * Runs the app with no window: makes a token, starts the HTTP server over a bridge to the command
 * table, prints the address with its token on standard output and writes it to the URL file, and,
 * given an instance, answers later starts by pointing at that file. It then blocks until stop is
 * requested and tears down in order: no new connections, no instance requests, workers stopped,
 * bridge drained, up to two seconds for replies, server destroyed, URL file removed.
 */
#include "shell/http/headless.hpp"

#include <cstdio>
#include <string>

#include "shell/bridge.hpp"
#include "shell/commands.hpp"
#include "shell/ctl/ctl.hpp"
#include "shell/http/server.hpp"
#include "shell/http/token.hpp"
#include "shell/http/url_file.hpp"

namespace zelm::shell::http {

int run_headless(AppState& state, lifecycle::Instance* instance, const lifecycle::StopRequest& stop,
                 HeadlessOptions options) {
  auto token = make_token();
  if (!token) {
    std::fprintf(stderr, "[zelm] cannot make the control panel token: %s\n", token.error().c_str());
    return 1;
  }
  Bridge bridge(state, build_command_table());
  auto server = Server::start(bridge, {.port = options.port, .token = *token});
  if (!server) {
    std::fprintf(stderr, "[zelm] %s\n", server.error().c_str());
    return 1;
  }
  const std::string url = control_panel_url((*server)->port(), *token);
  // Cut before "/?", so the line on standard error names the server without what follows it.
  const std::string origin = url.substr(0, url.find("/?"));
  const std::string url_file = (state.data_folder / url_file_name).string();
  if (auto written = write_url_file(state.data_folder, url); !written)
    std::fprintf(stderr, "[zelm] %s\n", written.error().c_str());
  std::printf("%s\n", url.c_str());
  // Flushed at once, since a reader on a pipe may be waiting for this one line.
  std::fflush(stdout);
  std::fprintf(stderr, "[zelm] headless: control panel on %s; open the address printed above (also in %s)\n",
               origin.c_str(), url_file.c_str());
  if (instance != nullptr) {
    const auto show = [url_file] {
      std::fprintf(stderr,
                   "[zelm] another start asked for the window; this instance runs headless (address in %s)\n",
                   url_file.c_str());
    };
    if (auto listening = instance->listen(ctl::instance_requests(bridge, show, url)); !listening)
      std::fprintf(stderr, "[zelm] %s\n", listening.error().c_str());
  }

  stop.wait();

  std::fprintf(stderr, "[zelm] headless: stopping\n");
  (*server)->begin_close();
  if (instance != nullptr) instance->stop_listening();
  // Workers first: a chat in flight then fails at once and is answered.
  stop_workers(state);
  bridge.drain();
  (*server)->wait_replies_sent(std::chrono::seconds(2));
  server->reset();
  remove_url_file(state.data_folder);
  return 0;
}

}  // namespace zelm::shell::http
