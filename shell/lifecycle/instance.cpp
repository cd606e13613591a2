#include "shell/lifecycle/instance.hpp"

#include <fcntl.h>

#include <chrono>
#include <memory>
#include <system_error>

#include "platform/local_socket.hpp"
#include "platform/socket.hpp"

namespace zelm::shell::lifecycle {
namespace sys = platform::sys;
namespace {

using namespace std::chrono_literals;

// One line, read until its line feed, the peer's end, a time-out or `max`
// bytes; nothing when no line feed came. Each side sends one line and waits
// for the other's, so nothing that follows a line is ever lost.
std::optional<std::string> read_line(int fd, std::size_t max) {
  std::string line;
  char chunk[65536];
  while (line.size() <= max) {
    auto got = sys::receive_some(fd, chunk);
    if (!got || *got == 0) return std::nullopt;
    const std::string_view part(chunk, *got);
    if (const auto end = part.find('\n'); end != std::string_view::npos) {
      line.append(part.substr(0, end));
      return line.size() <= max ? std::optional(std::move(line)) : std::nullopt;
    }
    line.append(part);
  }
  return std::nullopt;
}

bool send_line(int fd, std::string_view line) {
  return sys::send_all(fd, std::string(line) + "\n").has_value();
}

}  // namespace

Instance::Instance(sys::UniqueFd lock, sys::UniqueFd folder_fd, std::filesystem::path folder)
    : lock_(std::move(lock)), folder_fd_(std::move(folder_fd)), folder_(std::move(folder)) {}

// Closing the last descriptor of the lock file releases the lock.
Instance::~Instance() { stop_listening(); }

std::expected<void, std::string> Instance::listen(InstanceRequests requests) {
  // We hold the lock: a socket file left here belongs to an instance that
  // ended without removing it.
  if (auto removed = sys::remove_at(folder_fd_.get(), instance_socket_name);
      !removed && removed.error() != std::errc::no_such_file_or_directory)
    return std::unexpected("cannot remove the old instance socket: " + removed.error().message());
  auto stop = sys::Latch::create();
  if (!stop) return std::unexpected("cannot create an event descriptor: " + stop.error().message());
  auto fd = sys::listen_local(folder_fd_.get(), folder_, instance_socket_name, 8);
  if (!fd) return std::unexpected("cannot open the instance socket: " + fd.error().message());
  listen_fd_ = std::move(*fd);
  stop_.emplace(std::move(*stop));
  requests_ = std::move(requests);
  listener_ = std::thread([this] { serve(); });
  return {};
}

void Instance::stop_listening() {
  if (!listener_.joinable()) return;
  stop_->set();
  listener_.join();
  listen_fd_.reset();
  (void)sys::remove_at(folder_fd_.get(), instance_socket_name);
}

void Instance::serve() {
  for (;;) {
    const auto ready = sys::wait_for_input(listen_fd_.get(), *stop_);
    if (!ready || *ready == sys::Ready::stopped) return;
    auto peer = sys::accept(listen_fd_.get());
    if (!peer || !sys::peer_is_same_user(peer->get())) continue;
    // A peer that connects and says nothing must not hold the listener; one
    // that reads no answer must not hold whoever writes it.
    if (!sys::set_timeout(peer->get(), sys::Direction::receive, 1s) ||
        !sys::set_timeout(peer->get(), sys::Direction::send, 5s))
      continue;
    const auto line = read_line(peer->get(), max_request_line);
    if (!line) continue;
    try {
      if (*line == "show") {
        if (requests_.show) requests_.show();
        (void)send_line(peer->get(), "ok");
      } else if (*line == "url" && requests_.url) {
        (void)send_line(peer->get(), requests_.url());
      } else if (line->starts_with("call ") && requests_.call) {
        // The answer may come from another thread, after this loop went on.
        auto owned = std::make_shared<sys::UniqueFd>(std::move(*peer));
        requests_.call(line->substr(5), [owned](std::string reply) { (void)send_line(owned->get(), reply); });
      } else {
        (void)send_line(peer->get(), R"({"error":"this instance does not serve that request"})");
      }
    } catch (...) {
      // The request could not be served; the peer sees its connection end.
    }
  }
}

std::expected<std::unique_ptr<Instance>, ClaimError> claim_instance(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec)
    return std::unexpected(
        ClaimError{.no_folder = true, .text = "cannot create " + folder.string() + ": " + ec.message()});
  auto dir = sys::open_folder(folder);
  if (!dir)
    return std::unexpected(
        ClaimError{.text = "cannot open " + folder.string() + ": " + dir.error().message()});
  const std::string lock_path = (folder / instance_lock_name).string();
  auto lock = sys::open_at(dir->get(), instance_lock_name, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!lock)
    return std::unexpected(ClaimError{.text = "cannot open " + lock_path + ": " + lock.error().message()});
  auto locked = sys::try_lock(lock->get());
  if (!locked)
    return std::unexpected(ClaimError{.text = "cannot lock " + lock_path + ": " + locked.error().message()});
  if (!*locked) return std::unexpected(ClaimError{.running = true});
  return std::make_unique<Instance>(std::move(*lock), std::move(*dir), folder);
}

std::expected<sys::UniqueFd, std::string> connect_instance(const std::filesystem::path& folder) {
  const std::string where = (folder / instance_socket_name).string();
  auto dir = sys::open_folder(folder);
  if (!dir) return std::unexpected(where + ": " + dir.error().message());
  auto fd = sys::connect_local(dir->get(), folder, instance_socket_name);
  if (!fd) return std::unexpected(where + ": " + fd.error().message());
  return std::move(*fd);
}

std::optional<std::string> exchange_line(int fd, std::string_view request,
                                         std::optional<std::chrono::seconds> limit) {
  if (limit && (!sys::set_timeout(fd, sys::Direction::receive, *limit) ||
                !sys::set_timeout(fd, sys::Direction::send, *limit)))
    return std::nullopt;
  if (!send_line(fd, request)) return std::nullopt;
  return read_line(fd, SIZE_MAX);
}

std::expected<void, std::string> request_show(const std::filesystem::path& folder) {
  auto fd = connect_instance(folder);
  if (!fd) return std::unexpected("cannot reach the running instance at " + fd.error());
  if (exchange_line(fd->get(), "show", 5s) != "ok")
    return std::unexpected(std::string("the running instance did not answer"));
  return {};
}

}  // namespace zelm::shell::lifecycle
