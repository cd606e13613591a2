#pragma once

// SIGTERM, SIGINT and SIGHUP lead to the exit handler in every mode.
//
//   int main() {
//     route_exit_signals();          // first, before any thread of ours starts
//     ...
//     auto watcher = watch_exit_signals([&](int signal) { stop.request(); });
//
// `route_exit_signals` routes the three signals through a handler that only
// writes the signal's number into a pipe (platform/signals.hpp), whichever
// thread the kernel hands them to (ours, or one a library started before
// main). It also ignores SIGPIPE, so a peer that goes away cannot end the
// process through a write. Nothing is blocked: a mask would be inherited by
// every process a library starts (the web engine's helpers, a session bus),
// which then could not be ended with SIGTERM; a handler is reset by exec. The
// watcher's thread reads the pipe. A signal that arrives before the watcher
// exists waits in the pipe.
//
// The watcher's callback runs on its thread for each signal taken: it should
// make the mode leave its loop (stdio stops reading, headless stops its
// server, the window quits its main loop), after which the mode runs the exit
// handler on its own thread as on any other way out. A second signal while
// the exit handler runs asks for the same stop again and changes nothing, so
// the workers are still stopped in full.
//
// The worker is started with an empty signal mask and default dispositions.

#include <csignal>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/wait.hpp"

namespace zelm::shell::lifecycle {

[[nodiscard]] std::expected<void, std::string> route_exit_signals();

// A one-way "stop now" a mode's loop waits on, or waits for beside its own
// descriptor; `request` may be called from any thread, any number of times.
class StopRequest {
 public:
  StopRequest();  // check ok(): the latch could not be made otherwise

  [[nodiscard]] bool ok() const { return latch_.has_value(); }
  void request() const { latch_->set(); }
  [[nodiscard]] bool requested() const { return latch_->is_set(); }
  [[nodiscard]] int fd() const { return latch_->fd(); }  // readable once requested
  [[nodiscard]] const platform::sys::Latch& latch() const { return *latch_; }
  void wait() const;  // returns once requested

 private:
  std::optional<platform::sys::Latch> latch_;
};

class ExitSignalWatcher {
 public:
  ExitSignalWatcher(int signal_fd, platform::sys::Latch stop, std::function<void(int signal)> on_signal);
  ~ExitSignalWatcher();  // stops the watching thread (the callback may have run or not)
  ExitSignalWatcher(const ExitSignalWatcher&) = delete;
  ExitSignalWatcher& operator=(const ExitSignalWatcher&) = delete;

 private:
  void watch();

  int signal_fd_;
  platform::sys::Latch stop_;
  std::function<void(int)> on_signal_;
  std::thread thread_;
};

// Starts the watching thread; call after route_exit_signals.
[[nodiscard]] std::expected<std::unique_ptr<ExitSignalWatcher>, std::string> watch_exit_signals(
    std::function<void(int signal)> on_signal);

}  // namespace zelm::shell::lifecycle
