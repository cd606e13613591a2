/*
 * Starts and owns one engine server child process. start spawns the program with "serve", with
 * stdin on /dev/null, both output streams on the given descriptor (or /dev/null), and the
 * environment rewritten so the engine listens at the requested host. A named watcher thread then
 * blocks on the child's exit. Under the mutex it records an exit description, clears the pid and
 * reaps the child, then notifies gone_ and the optional wake object. stop sets closed_ so no later
 * start spawns, kills any live child, waits for the watcher to clear the pid, and joins the
 * watcher outside the lock.
 */
#include <fcntl.h>
#include <signal.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bootstrap/setup_internal.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"

extern char** environ;

namespace zelm::bootstrap {
namespace {

namespace sys = platform::sys;

constexpr std::string_view host_variable = "OLLAMA_HOST";
constexpr const char* watcher_name = "zelm-engine";

// Ours, with the engine told where to listen: where setup then asks.
std::vector<std::string> engine_environment(std::string_view host) {
  std::vector<std::string> entries;
  // The null check on environ itself lets an empty environment yield just the host entry.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // The name is the text before the first '='; an entry with no '=' is compared whole. Any
    // inherited value is dropped, so the entry appended below is the only one.
    if (entry.substr(0, entry.find('=')) == host_variable) continue;
    entries.emplace_back(entry);
  }
  entries.push_back(std::string(host_variable) + "=" + std::string(host));
  return entries;
}

}  // namespace

std::expected<pid_t, std::string> OwnedEngine::start(const Start& start) {
  std::unique_lock lock(mutex_);
  if (closed_) return std::unexpected(std::string("the application is ending"));
  // A live child is reused as it is, and this call's Start values are ignored.
  if (pid_) return *pid_;
  // The previous server's watcher has recorded its exit and is at its very end.
  if (watcher_.joinable()) watcher_.join();

  auto input = sys::open("/dev/null", O_RDWR);
  if (!input) return std::unexpected(input.error().message());
  // A negative output_fd sends stdout and stderr to /dev/null as well.
  const int output = start.output_fd >= 0 ? start.output_fd : input->get();
  const auto pid = sys::spawn({.program = start.program,
                               .args = {"serve"},
                               .env = engine_environment(start.host),
                               .working_dir = std::nullopt,
                               .stdin_fd = input->get(),
                               .stdout_fd = output,
                               .stderr_fd = output});
  if (!pid) return std::unexpected(pid.error().message());

  pid_ = *pid;
  // Clears the last child's exit text, so ended() reports nothing while this child runs.
  ended_.reset();
  auto watcher = platform::spawn_thread(
      watcher_name,
      [this, child = *pid, wake = start.wake] {
        // The one blocking wait; the exit is on record before the process is reaped, so a kill under
        // the lock never reaches a reused process id.
        const sys::ExitWait exit = sys::wait_for_exit(child);
        {
          std::lock_guard guard(mutex_);
          ended_ = sys::exit_description(exit);
          pid_.reset();
          sys::reap(child);
        }
        gone_.notify_all();
        if (wake) wake->notify();
      },
      [] {});
  // With no watcher, nothing would ever reap the child, so it is killed and reaped here before the
  // error is returned.
  if (!watcher) {
    pid_.reset();
    sys::send_signal(*pid, SIGKILL);
    sys::wait_and_reap(*pid);
    return std::unexpected(watcher.error());
  }
  watcher_ = std::move(*watcher);
  return *pid;
}

bool OwnedEngine::running() const {
  std::lock_guard lock(mutex_);
  return pid_.has_value();
}

std::optional<std::string> OwnedEngine::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

void OwnedEngine::stop() {
  std::thread watcher;
  {
    std::unique_lock lock(mutex_);
    closed_ = true;
    if (pid_) sys::send_signal(*pid_, SIGKILL);
    // The wait releases the mutex, so the watcher can take it, clear pid_ and notify.
    gone_.wait(lock, [&] { return !pid_; });
    watcher = std::move(watcher_);
  }
  // The join happens outside the lock because the watcher may still be finishing its
  // notifications.
  if (watcher.joinable()) watcher.join();
}

}  // namespace zelm::bootstrap
