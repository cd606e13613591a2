#pragma once

// The headless mode: no window and no display; the control panel is served on
// 127.0.0.1 to a browser, and to scripts through `ravilo-worker-ui ctl`.

#include <cstdint>

#include "shell/app_state.hpp"
#include "shell/lifecycle/exit_signals.hpp"
#include "shell/lifecycle/instance.hpp"

namespace zelm::shell::http {

struct HeadlessOptions {
  std::uint16_t port = 7420;  // 0: a free port
};

// Serves until `stop` is requested: prints the address with its token as the
// only line on standard output and writes it to the URL file; then stops the
// server, stops the workers, answers the calls in flight and removes the URL
// file. The caller runs the exit handler afterwards. Returns the exit status.
[[nodiscard]] int run_headless(AppState& state, lifecycle::Instance* instance,
                               const lifecycle::StopRequest& stop, HeadlessOptions options);

}  // namespace zelm::shell::http
