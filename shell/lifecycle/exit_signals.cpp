#include "shell/lifecycle/exit_signals.hpp"

#include <atomic>

#include "platform/signals.hpp"

namespace zelm::shell::lifecycle {
namespace sys = platform::sys;
namespace {

// The pipe's reading end once the signals are routed.
std::atomic<int> signal_fd{-1};

}  // namespace

std::expected<void, std::string> route_exit_signals() {
  sys::ignore_broken_pipes();
  auto routed = sys::route_signals_to_pipe({SIGTERM, SIGINT, SIGHUP});
  if (!routed) return std::unexpected("cannot watch the exit signals: " + routed.error().message());
  signal_fd = *routed;
  return {};
}

StopRequest::StopRequest() {
  if (auto made = sys::Latch::create()) latch_.emplace(std::move(*made));
}

void StopRequest::wait() const {
  if (!latch_) return;
  while (!latch_->is_set())
    if (!sys::wait_for_input(-1, *latch_)) return;
}

ExitSignalWatcher::ExitSignalWatcher(int signal_fd, sys::Latch stop, std::function<void(int)> on_signal)
    : signal_fd_(signal_fd), stop_(std::move(stop)), on_signal_(std::move(on_signal)) {
  thread_ = std::thread([this] { watch(); });
}

std::expected<std::unique_ptr<ExitSignalWatcher>, std::string> watch_exit_signals(
    std::function<void(int)> on_signal) {
  if (signal_fd.load() < 0) return std::unexpected(std::string("the exit signals are not routed"));
  auto stop = sys::Latch::create();
  if (!stop) return std::unexpected("cannot watch the exit signals: " + stop.error().message());
  return std::make_unique<ExitSignalWatcher>(signal_fd.load(), std::move(*stop), std::move(on_signal));
}

ExitSignalWatcher::~ExitSignalWatcher() {
  stop_.set();
  thread_.join();
}

void ExitSignalWatcher::watch() {
  // The handler runs on whichever thread the kernel picks and only writes to
  // the pipe; the callback runs here.
  for (;;) {
    const auto ready = sys::wait_for_input(signal_fd_, stop_);
    if (!ready || *ready == sys::Ready::stopped) return;
    unsigned char signal = 0;
    const auto got = sys::read_some(signal_fd_, {reinterpret_cast<char*>(&signal), 1});
    if (!got || *got != 1) continue;  // taken by no one else; a spurious wake-up
    try {
      on_signal_(signal);
    } catch (...) {
      // The mode's stop must not end this thread with an exception.
    }
  }
}

}  // namespace zelm::shell::lifecycle
