#include "shell/lifecycle/exit_signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace zelm::shell::lifecycle {
namespace {

// The pipe the handler writes to, made once before any thread of ours.
std::atomic<int> signal_pipe_read{-1};
std::atomic<int> signal_pipe_write{-1};

extern "C" void on_exit_signal(int signal) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal);
  (void)!::write(signal_pipe_write.load(std::memory_order_relaxed), &byte, 1);
  errno = saved;
}

}  // namespace

std::expected<void, std::string> route_exit_signals() {
  std::signal(SIGPIPE, SIG_IGN);
  if (signal_pipe_write.load() >= 0) return {};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
    return std::unexpected("cannot watch the exit signals: " + std::generic_category().message(errno));
  signal_pipe_read = fds[0];
  signal_pipe_write = fds[1];
  struct sigaction action {};
  action.sa_handler = &on_exit_signal;
  action.sa_flags = SA_RESTART;
  sigfillset(&action.sa_mask);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
  return {};
}

StopRequest::StopRequest() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopRequest::~StopRequest() {
  if (fd_ >= 0) ::close(fd_);
}

void StopRequest::request() {
  const std::uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
}

bool StopRequest::requested() const {
  pollfd fd{.fd = fd_, .events = POLLIN, .revents = 0};
  return ::poll(&fd, 1, 0) > 0;
}

void StopRequest::wait() const {
  if (fd_ < 0) return;
  pollfd fd{.fd = fd_, .events = POLLIN, .revents = 0};
  while (::poll(&fd, 1, -1) <= 0) {
  }
}

ExitSignalWatcher::ExitSignalWatcher(int wake_fd, std::function<void(int)> on_signal)
    : on_signal_(std::move(on_signal)), wake_fd_(wake_fd) {
  thread_ = std::thread([this] { watch(); });
}

std::expected<std::unique_ptr<ExitSignalWatcher>, std::string> watch_exit_signals(
    std::function<void(int)> on_signal) {
  if (signal_pipe_read.load() < 0) return std::unexpected(std::string("the exit signals are not routed"));
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd < 0)
    return std::unexpected("cannot watch the exit signals: " + std::generic_category().message(errno));
  return std::make_unique<ExitSignalWatcher>(wake_fd, std::move(on_signal));
}

ExitSignalWatcher::~ExitSignalWatcher() {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  thread_.join();
  ::close(wake_fd_);
}

void ExitSignalWatcher::watch() {
  // The handler runs on whichever thread the kernel picks and only writes to
  // the pipe; the callback runs here.
  const int pipe_fd = signal_pipe_read.load();
  for (;;) {
    pollfd fds[2] = {{.fd = pipe_fd, .events = POLLIN, .revents = 0},
                     {.fd = wake_fd_, .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    unsigned char signal = 0;
    if (::read(pipe_fd, &signal, 1) != 1) continue;
    try {
      on_signal_(signal);
    } catch (...) {
      // The mode's stop must not end this thread with an exception.
    }
  }
}

}  // namespace zelm::shell::lifecycle
