#pragma once

// SIGTERM, SIGINT and SIGHUP lead to the exit handler in every mode.
//
//   int main() {
//     route_exit_signals();          // first, before any thread of ours starts
//     ...
//     auto watcher = watch_exit_signals([&](int signal) { stop.request(); });
//
// `route_exit_signals` routes the three signals through a handler that only
// writes the signal's number into a pipe, whichever thread the kernel hands
// them to (ours, or one a library started before main). It also ignores
// SIGPIPE, so a peer that goes away cannot end the process through a write.
// Nothing is blocked: a mask would be inherited by every process a library
// starts (the web engine's helpers, a session bus), which then could not be
// ended with SIGTERM; a handler is reset by exec. The watcher's thread reads
// the pipe. A signal that arrives before the watcher exists waits in the pipe.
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
#include <string>
#include <thread>

namespace zelm::shell::lifecycle {

[[nodiscard]] std::expected<void, std::string> route_exit_signals();

// A one-way "stop now" a mode's loop waits on, or polls beside its own
// descriptors; `request` may be called from any thread, any number of times.
class StopRequest {
 public:
  StopRequest();  // check ok(): the event descriptor could not be made otherwise
  ~StopRequest();
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;

  [[nodiscard]] bool ok() const { return fd_ >= 0; }
  void request();
  [[nodiscard]] bool requested() const;
  [[nodiscard]] int fd() const { return fd_; }  // readable once requested
  void wait() const;                            // returns once requested

 private:
  int fd_;
};

class ExitSignalWatcher {
 public:
  ExitSignalWatcher(int wake_fd, std::function<void(int signal)> on_signal);
  ~ExitSignalWatcher();  // stops the watching thread (the callback may have run or not)
  ExitSignalWatcher(const ExitSignalWatcher&) = delete;
  ExitSignalWatcher& operator=(const ExitSignalWatcher&) = delete;

 private:
  void watch();

  std::function<void(int)> on_signal_;
  int wake_fd_ = -1;
  std::thread thread_;
};

// Starts the watching thread; call after route_exit_signals.
[[nodiscard]] std::expected<std::unique_ptr<ExitSignalWatcher>, std::string> watch_exit_signals(
    std::function<void(int signal)> on_signal);

}  // namespace zelm::shell::lifecycle
