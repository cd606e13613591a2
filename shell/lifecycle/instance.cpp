#include "shell/lifecycle/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace zelm::shell::lifecycle {
namespace {

std::string error_text(int error) { return std::generic_category().message(error); }

// The socket's address through the folder's descriptor, so that a long data
// folder path never exceeds what a Unix socket address can hold.
sockaddr_un socket_address(int dir_fd) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + instance_socket_name;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

void set_timeouts(int fd, int seconds) {
  const timeval limit{.tv_sec = seconds, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// One short line, read until its line feed, the peer's end or `max` bytes.
std::string read_line(int fd, std::size_t max) {
  std::string line;
  char c;
  while (line.size() < max) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line.push_back(c);
  }
  return line;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Instance::Instance(int lock_fd, int dir_fd, std::filesystem::path folder)
    : lock_fd_(lock_fd), dir_fd_(dir_fd), folder_(std::move(folder)) {}

Instance::~Instance() {
  if (listener_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    listener_.join();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlinkat(dir_fd_, instance_socket_name, 0);
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  ::close(dir_fd_);
  // Closing the last descriptor of the lock file releases the lock.
  ::close(lock_fd_);
}

std::expected<void, std::string> Instance::listen(std::function<void()> on_show) {
  // We hold the lock: a socket file left here belongs to an instance that
  // ended without removing it.
  if (::unlinkat(dir_fd_, instance_socket_name, 0) != 0 && errno != ENOENT)
    return std::unexpected("cannot remove the old instance socket: " + error_text(errno));
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected("cannot create the instance socket: " + error_text(errno));
  const sockaddr_un address = socket_address(dir_fd_);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return std::unexpected("cannot bind the instance socket: " + error_text(errno));
  // Owner-only; peers are also checked by user id on every connection.
  if (::fchmodat(dir_fd_, instance_socket_name, S_IRUSR | S_IWUSR, 0) != 0 || ::listen(fd.get(), 8) != 0) {
    const int error = errno;
    ::unlinkat(dir_fd_, instance_socket_name, 0);
    return std::unexpected("cannot open the instance socket: " + error_text(error));
  }
  Fd wake(::eventfd(0, EFD_CLOEXEC));
  if (wake.get() < 0) {
    const int error = errno;
    ::unlinkat(dir_fd_, instance_socket_name, 0);
    return std::unexpected("cannot create an event descriptor: " + error_text(error));
  }
  listen_fd_ = fd.release();
  wake_fd_ = wake.release();
  on_show_ = std::move(on_show);
  listener_ = std::thread([this] { serve(); });
  return {};
}

void Instance::serve() {
  for (;;) {
    pollfd fds[2] = {{.fd = listen_fd_, .events = POLLIN, .revents = 0},
                     {.fd = wake_fd_, .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    Fd peer(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (peer.get() < 0) continue;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        credentials.uid != ::geteuid())
      continue;
    // A peer that connects and says nothing must not hold the listener.
    set_timeouts(peer.get(), 1);
    if (read_line(peer.get(), 16) != "show") continue;
    try {
      if (on_show_) on_show_();
    } catch (...) {
      // The window could not be shown; the asking start still ends normally.
    }
    (void)write_all(peer.get(), "ok\n");
  }
}

std::expected<std::unique_ptr<Instance>, ClaimError> claim_instance(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec)
    return std::unexpected(
        ClaimError{.no_folder = true, .text = "cannot create " + folder.string() + ": " + ec.message()});
  Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0)
    return std::unexpected(ClaimError{.text = "cannot open " + folder.string() + ": " + error_text(errno)});
  Fd lock(::openat(dir.get(), instance_lock_name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) {
    return std::unexpected(ClaimError{.text = "cannot open " + (folder / instance_lock_name).string() + ": " +
                                              error_text(errno)});
  }
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unexpected(ClaimError{.running = true});
    return std::unexpected(ClaimError{.text = "cannot lock " + (folder / instance_lock_name).string() + ": " +
                                              error_text(errno)});
  }
  const int lock_fd = lock.release();
  const int dir_fd = dir.release();
  return std::make_unique<Instance>(lock_fd, dir_fd, folder);
}

std::expected<void, std::string> request_show(const std::filesystem::path& folder) {
  Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected("cannot open " + folder.string() + ": " + error_text(errno));
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected("cannot create a socket: " + error_text(errno));
  set_timeouts(fd.get(), 5);
  const sockaddr_un address = socket_address(dir.get());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected("cannot reach the running instance at " +
                           (folder / instance_socket_name).string() + ": " + error_text(errno));
  }
  if (!write_all(fd.get(), "show\n") || read_line(fd.get(), 16) != "ok")
    return std::unexpected(std::string("the running instance did not answer"));
  return {};
}

}  // namespace zelm::shell::lifecycle
