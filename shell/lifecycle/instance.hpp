#pragma once

// One running instance per data folder: an exclusive lock that the kernel
// releases when its holder ends (so a crashed instance's lock is taken over),
// and a Unix socket beside it through which later processes reach the
// running instance: a second start asks it to show its window, and
// `ravilo-worker-ui ctl` calls its commands.
//
//   auto claim = claim_instance(folder);
//   if (claim)                      the caller is the instance; keep *claim
//                                   alive for the life of the process, and
//                                   serve requests with (*claim)->listen().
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
// removed when the instance stops listening). Connections from another user
// are refused even where the file mode would allow them.
//
// A request is one line, a verb and for "call" its payload; the answer is
// one line:
//   "show"          -> "ok" once the show callback has returned
//   "url"           -> {"ok": "<control panel address>"} or {"error": "<text>"}
//   "call <JSON>"   -> the reply envelope of {"command", "args"}

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/sys.hpp"
#include "platform/wait.hpp"

namespace zelm::shell::lifecycle {

inline constexpr const char* instance_lock_name = "instance.lock";
inline constexpr const char* instance_socket_name = "instance.sock";
// The longest request line taken (a call's arguments included).
inline constexpr std::size_t max_request_line = 1024 * 1024 + 64;

struct ClaimError {
  bool running = false;    // another live process holds the lock
  bool no_folder = false;  // the folder does not exist and cannot be made
  std::string text = {};   // what failed, when not `running`
};

// What the running instance does for each request. `call` may answer later,
// from any thread, exactly once; `answer` takes the reply line without its
// line feed.
struct InstanceRequests {
  std::function<void()> show = {};
  std::function<void(std::string request, std::function<void(std::string)> answer)> call = {};
  std::function<std::string()> url = {};  // the reply line to "url"
};

// The claim of the running instance: the lock and, while listening, the
// socket and the listener thread.
class Instance {
 public:
  Instance(platform::sys::UniqueFd lock, platform::sys::UniqueFd folder_fd, std::filesystem::path folder);
  ~Instance();  // stops listening and releases the lock
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Opens the socket and serves requests on a listener thread of its own,
  // one connection at a time (a call's answer may come later, from
  // elsewhere). Call at most once.
  [[nodiscard]] std::expected<void, std::string> listen(InstanceRequests requests);
  // Stops the listener and removes the socket; the handlers are not called
  // afterwards (answers already promised may still be written).
  void stop_listening();

  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

 private:
  void serve();

  platform::sys::UniqueFd lock_;
  platform::sys::UniqueFd folder_fd_;
  std::filesystem::path folder_;
  platform::sys::UniqueFd listen_fd_;
  std::optional<platform::sys::Latch> stop_;
  InstanceRequests requests_;
  std::thread listener_;
};

// Creates the folder when missing (owner-only) and takes its lock without
// waiting.
[[nodiscard]] std::expected<std::unique_ptr<Instance>, ClaimError> claim_instance(
    const std::filesystem::path& folder);

// A connection to the instance running on `folder`; the failure names the
// socket and the cause.
[[nodiscard]] std::expected<platform::sys::UniqueFd, std::string> connect_instance(
    const std::filesystem::path& folder);
// Sends one request line and reads its answer line, waiting up to `limit`
// for it (nothing: no limit); nothing when the instance closed first or the
// time ran out.
[[nodiscard]] std::optional<std::string> exchange_line(int fd, std::string_view request,
                                                       std::optional<std::chrono::seconds> limit);

// Asks the instance running on `folder` to show its window and waits up to
// five seconds for its answer.
[[nodiscard]] std::expected<void, std::string> request_show(const std::filesystem::path& folder);

}  // namespace zelm::shell::lifecycle
