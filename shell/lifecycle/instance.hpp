#pragma once

// One running instance per data folder: an exclusive lock that the kernel
// releases when its holder ends (so a crashed instance's lock is taken over),
// and a Unix socket beside it through which a later start asks the running
// instance to show its window.
//
//   auto claim = claim_instance(folder);
//   if (claim)                      the caller is the instance; keep *claim
//                                   alive for the life of the process, and
//                                   call (*claim)->listen(show) to serve
//                                   show requests.
//   else if (claim.error().running) another process holds the folder:
//                                   request_show(folder), or tell the owner.
//   else if (claim.error().no_folder)  the folder itself cannot be made, so no
//                                   instance can keep anything in it; the app
//                                   runs and reports that where it matters.
//   else                            the folder exists but its lock cannot be
//                                   taken: the app must not start, or two
//                                   instances could share one folder.
//
// Files, in the data folder: "instance.lock" (left in place; holding the
// lock, not the file, is what counts) and "instance.sock" (owner-only,
// removed when the instance ends). A request is the line "show\n"; the
// instance answers "ok\n" once its callback has returned. Connections from
// another user are refused even where the file mode would allow them.

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace zelm::shell::lifecycle {

inline constexpr const char* instance_lock_name = "instance.lock";
inline constexpr const char* instance_socket_name = "instance.sock";

struct ClaimError {
  bool running = false;    // another live process holds the lock
  bool no_folder = false;  // the folder does not exist and cannot be made
  std::string text = {};   // what failed, when not `running`
};

// The claim of the running instance: the lock and, once `listen` was called,
// the listener thread. Destroying it stops the listener, removes the socket
// and releases the lock.
class Instance {
 public:
  Instance(int lock_fd, int dir_fd, std::filesystem::path folder);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Opens the socket and runs `on_show` on a listener thread of its own for
  // each show request, one at a time. Call at most once.
  [[nodiscard]] std::expected<void, std::string> listen(std::function<void()> on_show);

  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

 private:
  void serve();

  int lock_fd_;
  int dir_fd_;
  std::filesystem::path folder_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::function<void()> on_show_;
  std::thread listener_;
};

// Creates the folder when missing (owner-only) and takes its lock without
// waiting.
[[nodiscard]] std::expected<std::unique_ptr<Instance>, ClaimError> claim_instance(
    const std::filesystem::path& folder);

// Asks the instance running on `folder` to show its window and waits up to
// five seconds for its answer.
[[nodiscard]] std::expected<void, std::string> request_show(const std::filesystem::path& folder);

}  // namespace zelm::shell::lifecycle
