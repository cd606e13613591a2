// The Linux side of the system-call layer.

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "error/try.hpp"
#include "platform/files.hpp"
#include "platform/local_socket.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "platform/sys.hpp"
#include "platform/sys_platform.hpp"
#include "platform/thread.hpp"
#include "platform/wait.hpp"

namespace zelm::platform::sys {

namespace {

std::error_code error_of(int number) { return {number, std::system_category()}; }

// What the child of a tied start needs, prepared before it exists: it shares our memory until it execs,
// so it only reads this.
struct ChildStart {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* working_dir;  // null: ours
  int streams[3];
  pid_t parent;
  int status;  // close-on-exec: gets the error number of a step that failed, nothing when the exec works
};

// The kernel's own sigaction for 64-bit Linux (x86-64, arm64): handler, flags, restorer, one word of mask.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};
static_assert(sizeof(void*) == 8, "the kernel's sigaction is laid out here for 64-bit Linux");

// The child, between vfork and exec. It shares our memory (and the launcher thread's stack, below the
// frame it must never return to), so it makes only raw system calls: no library wrapper, sanitizer hook or
// lock of ours may run in it. The error number of a failed step (from the C library's errno, which is the
// waiting launcher thread's) goes to the status pipe.
[[noreturn, gnu::no_sanitize_address, gnu::no_sanitize_thread, gnu::no_sanitize_undefined]] void child_failed(
    ChildStart& start) {
  const int error = errno;
  (void)::syscall(SYS_write, start.status, &error, sizeof error);
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

[[noreturn, gnu::no_sanitize_address, gnu::no_sanitize_thread, gnu::no_sanitize_undefined]] void start_child(
    ChildStart& start) {
  // Tied first, then checked: a parent that ended before the tie has already handed the child over to
  // another, and the tie would never fire.
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) child_failed(start);
  if (::syscall(SYS_getppid) != start.parent) ::syscall(SYS_exit_group, 127);
  for (int target = 0; target < 3; ++target) {
    const int fd = start.streams[target];
    // A descriptor already in place only loses its close-on-exec flag.
    const long placed =
        fd == target ? ::syscall(SYS_fcntl, fd, F_SETFD, 0) : ::syscall(SYS_dup3, fd, target, 0);
    if (placed < 0) child_failed(start);
  }
  // Our descriptors are all close-on-exec; this also keeps out any that a library opened without it.
  (void)::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
  if (start.working_dir != nullptr && ::syscall(SYS_chdir, start.working_dir) != 0) child_failed(start);
  // Every signal at its default (none of our handlers may run here, and nothing we ignore is passed on),
  // then none blocked.
  const KernelSigaction default_action{SIG_DFL, 0, nullptr, 0};
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP)
      (void)::syscall(SYS_rt_sigaction, signal, &default_action, nullptr, sizeof default_action.mask);
  }
  const unsigned long none = 0;
  (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  ::syscall(SYS_execve, start.program, start.argv, start.envp);
  child_failed(start);
}

// Children that must end with us are started on this one thread, which lives as long as the process: the
// kernel sends a child its parent-death signal when the *thread* that started it ends, so a child started
// on a command's or a monitor's thread would die with that thread.
class Launcher {
 public:
  // Never destroyed: it serves until the process ends.
  static Launcher& instance() {
    static auto* launcher = new Launcher;
    return *launcher;
  }

  // Starts the child on the launcher thread and returns once it has exec'd or ended.
  Result<pid_t> start(ChildStart& child) {
    std::lock_guard one_at_a_time(serial_);
    std::unique_lock lock(mutex_);
    if (!running_) return std::unexpected(error_of(EAGAIN));
    job_ = &child;
    changed_.notify_all();
    changed_.wait(lock, [this] { return job_ == nullptr; });
    return result_;
  }

 private:
  Launcher() {
    // The thread blocks every signal (it inherits the mask it is created with), and so does each child
    // until it has set every signal to its default.
    sigset_t all;
    sigset_t old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    running_ = start_thread(
                   "zelm-launcher", [this] { serve(); }, [] {})
                   .has_value();
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return job_ != nullptr; });
      ChildStart& child = *job_;
      lock.unlock();
      // As the C library's posix_spawn does: shared memory and this thread suspended until the child has
      // exec'd or ended, so nothing of ours is copied, however large this process is. (A thread sanitizer
      // build turns it into a fork, which the child's raw calls serve as well.)
      const pid_t pid = ::vfork();
      if (pid == 0) start_child(child);
      const int error = errno;
      lock.lock();
      result_ = pid < 0 ? Result<pid_t>(std::unexpected(error_of(error))) : Result<pid_t>(pid);
      job_ = nullptr;
      changed_.notify_all();
    }
  }

  std::mutex serial_;
  std::mutex mutex_;
  std::condition_variable changed_;
  ChildStart* job_ = nullptr;
  Result<pid_t> result_ = 0;
  bool running_ = false;
};

}  // namespace

namespace detail {

std::optional<Result<pid_t>> spawn_ending_with_us(const SpawnOptions& options, char* const argv[],
                                                  char* const envp[]) {
  auto status = ZELM_TRY(raw_pipe());
  ChildStart child{.program = options.program.c_str(),
                   .argv = argv,
                   .envp = envp,
                   .working_dir = options.working_dir ? options.working_dir->c_str() : nullptr,
                   .streams = {options.stdin_fd, options.stdout_fd, options.stderr_fd},
                   .parent = ::getpid(),
                   .status = status.write.get()};
  auto pid = Launcher::instance().start(child);
  status.write.reset();
  if (!pid) return std::unexpected(pid.error());
  // Nothing to read: the program is running. An error number: it could not start.
  int error = 0;
  auto got = read_all(status.read.get(), {reinterpret_cast<char*>(&error), sizeof error});
  if (got && *got == 0) return *pid;
  wait_and_reap(*pid);
  if (!got) return std::unexpected(got.error());
  return std::unexpected(error_of(*got == sizeof error ? error : EIO));
}

Result<Pipe> raw_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

int close_above_stdio(posix_spawn_file_actions_t* actions, posix_spawnattr_t*, short&) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  return ::posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
#else
  (void)actions;
  return 0;
#endif
}

int send_flags() { return MSG_NOSIGNAL; }

void prepare_socket(int) {}

}  // namespace detail

Result<ProcessIdentity> process_identity(pid_t pid) {
  if (pid <= 0) return std::unexpected(error_of(ESRCH));
  const std::filesystem::path folder = "/proc/" + std::to_string(pid);
  auto stat = read_file(folder / "stat", 4096);
  if (!stat)
    return std::unexpected(stat.error() == std::errc::no_such_file_or_directory ? error_of(ESRCH)
                                                                                : stat.error());
  // The command name in parentheses may hold anything: the fields are read after its last ")". They are
  // the state (field 3), the parent (4), ... and the start in clock ticks since boot (22).
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::unexpected(error_of(EIO));
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  while (!rest.empty()) {
    const auto begin = rest.find_first_not_of(" \n");
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    const auto end = std::min(rest.find(' '), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (fields.size() < 20) return std::unexpected(error_of(EIO));
  if (fields[0] == "Z" || fields[0] == "X") return std::unexpected(error_of(ESRCH));
  auto boot = read_file("/proc/sys/kernel/random/boot_id", 64);
  if (!boot) return std::unexpected(boot.error());
  while (!boot->empty() && boot->back() == '\n') boot->pop_back();
  ProcessIdentity identity;
  identity.start = *boot + ":" + std::string(fields[19]);
  const auto [end, ec] =
      std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), identity.parent);
  if (ec != std::errc()) return std::unexpected(error_of(EIO));
  std::error_code unreadable;
  std::string executable = std::filesystem::read_symlink(folder / "exe", unreadable).string();
  // The file it started from, even after it was replaced (an upgrade) or removed.
  if (constexpr std::string_view removed = " (deleted)"; executable.ends_with(removed))
    executable.resize(executable.size() - removed.size());
  identity.executable = executable;
  return identity;
}

Result<bool> end_process_if_same(pid_t pid, std::string_view start, std::chrono::milliseconds timeout) {
  if (pid <= 0) return false;
  // A descriptor for the process that has this id now: whatever happens to the id later, a signal sent
  // through it reaches that process or none.
  const int raw = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (raw < 0) {
    if (errno == ESRCH) return false;
    return std::unexpected(error_of(errno));
  }
  const UniqueFd process(raw);
  auto now = process_identity(pid);
  if (!now) {
    if (now.error() == std::errc::no_such_process) return false;
    return std::unexpected(now.error());
  }
  if (now->start != start) return false;
  if (::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH)
    return std::unexpected(error_of(errno));
  pollfd ended{.fd = process.get(), .events = POLLIN, .revents = 0};
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX);
  for (;;) {
    const int ready = ::poll(&ended, 1, static_cast<int>(ms));
    if (ready > 0) return true;
    if (ready == 0) return std::unexpected(error_of(ETIMEDOUT));
    if (errno != EINTR) return std::unexpected(error_of(errno));
  }
}

void grow_pipe(int fd, int bytes) { (void)::fcntl(fd, F_SETPIPE_SZ, bytes); }

Result<std::filesystem::path> own_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec);
  return path;
}

void set_thread_name(std::string_view name) {
  // The kernel keeps at most 15 bytes of a thread's name.
  const std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace zelm::platform::sys

// The Linux side of waiting and local sockets.

namespace zelm::platform::sys {

Result<Latch> Latch::create() {
  UniqueFd counter(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!counter.valid()) return std::unexpected(std::error_code(errno, std::system_category()));
  return Latch(std::move(counter), UniqueFd());
}

namespace detail {

std::string local_socket_path(int folder, const std::filesystem::path&, std::string_view name) {
  // Through the folder's descriptor: a long folder path never exceeds what
  // a socket address can hold.
  return "/proc/self/fd/" + std::to_string(folder) + "/" + std::string(name);
}

}  // namespace detail

Result<UniqueFd> accept(int fd) {
  for (;;) {
    const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer >= 0) return UniqueFd(peer);
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::system_category()));
  }
}

bool peer_is_same_user(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
         credentials.uid == ::geteuid();
}

}  // namespace zelm::platform::sys

namespace zelm::platform {

System this_system() { return System::gnu_linux; }

}  // namespace zelm::platform
