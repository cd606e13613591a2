#include "supervisor/launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include "paths/paths.hpp"
#include "supervisor/output.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/text.hpp"

extern char** environ;

namespace zelm::supervisor {
namespace {

constexpr std::array<const char*, 3> worker_names = {
    "ravilo-worker", "ravilo-worker-x86_64-pc-windows-msvc.exe", "ravilo-worker.exe"};

constexpr int output_pipe_size = 1 << 20;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A close-on-exec descriptor numbered 3 or above, so that placing the
// child's ends on 0, 1 and 2 can never overwrite one another.
std::expected<UniqueFd, LaunchError> above_stdio(UniqueFd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return std::unexpected(LaunchError::from_errno(errno));
  return UniqueFd(moved);
}

std::expected<Pipe, LaunchError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(LaunchError::from_errno(errno));
  UniqueFd read(fds[0]);
  UniqueFd write(fds[1]);
  auto r = above_stdio(std::move(read));
  if (!r) return std::unexpected(r.error());
  auto w = above_stdio(std::move(write));
  if (!w) return std::unexpected(w.error());
  return Pipe{std::move(*r), std::move(*w)};
}

// Our own environment with the launch's variables replacing any of the same
// name, as "NAME=value" entries.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& vars) {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    if (vars.contains(std::string(name))) continue;
    entries.emplace_back(entry);
  }
  for (const auto& [name, value] : vars) {
    // A name with "=" or a NUL would define some other variable; such an
    // entry cannot be passed faithfully and is left out.
    if (!is_passable_env_name(name) || !is_passable_env_value(value)) continue;
    entries.push_back(name + "=" + value);
  }
  return entries;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
  }
  ~SpawnSetup() {
    if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  [[nodiscard]] bool ok() const { return actions_ok_ && attr_ok_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  bool actions_ok_ = false;
  bool attr_ok_ = false;
};

// Starts the program with the three pipe ends as its standard streams.
// Returns the process id or the error number.
std::expected<pid_t, int> start_process(const Config& config, const std::vector<std::string>& environment,
                                        int child_in, int child_out, int child_err) {
  SpawnSetup setup;
  if (!setup.ok()) return std::unexpected(ENOMEM);
  auto* actions = setup.actions();
  int rc = ::posix_spawn_file_actions_adddup2(actions, child_in, STDIN_FILENO);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions, child_out, STDOUT_FILENO);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions, child_err, STDERR_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Our descriptors are all close-on-exec; this also keeps out any that a
  // library opened without it.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
#endif
  if (rc == 0 && config.working_dir)
    rc = ::posix_spawn_file_actions_addchdir_np(actions, config.working_dir->c_str());
  if (rc != 0) return std::unexpected(rc);

  // The worker starts with every signal at its default and none blocked,
  // whatever this process ignores (SIGPIPE) or blocks.
  sigset_t all;
  sigset_t none;
  ::sigfillset(&all);
  ::sigemptyset(&none);
  rc = ::posix_spawnattr_setsigdefault(setup.attr(), &all);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(setup.attr(), &none);
  if (rc == 0) rc = ::posix_spawnattr_setflags(setup.attr(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (rc != 0) return std::unexpected(rc);

  std::vector<std::string> argv_text;
  argv_text.reserve(config.args.size() + 1);
  argv_text.push_back(config.program.string());
  for (const auto& arg : config.args) argv_text.push_back(arg);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = environment;
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, config.program.c_str(), actions, setup.attr(), argv.data(), envp.data());
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

// Ends a process we launched but cannot keep (its reader could not start).
void discard_process(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
  }
}

}  // namespace

LaunchError LaunchError::from_errno(int error) {
  std::error_code code(error, std::system_category());
  return {code, code.message()};
}

LaunchError LaunchError::from_errno(int error, std::string_view step) {
  std::error_code code(error, std::system_category());
  return {code, std::string(step) + ": " + code.message()};
}

std::expected<std::string, LaunchError> random_token_hex() { return random_token_hex("/dev/urandom"); }

std::expected<std::string, LaunchError> random_token_hex(const std::filesystem::path& source) {
  const std::string step = "cannot read " + paths::display(source);
  int fd;
  do {
    fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(LaunchError::from_errno(errno, step));
  UniqueFd guard(fd);
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(LaunchError::from_errno(errno, step));
    if (n == 0) {
      return std::unexpected(
          LaunchError{std::make_error_code(std::errc::io_error), step + ": fewer than 32 bytes available"});
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string token;
  token.reserve(64);
  for (const unsigned char b : bytes) {
    token.push_back(digits[b >> 4]);
    token.push_back(digits[b & 0x0F]);
  }
  return token;
}

std::map<std::string, std::string> build_child_env_for_attempt(const std::filesystem::path& data_folder,
                                                               const std::map<std::string, std::string>& base,
                                                               const std::string& token,
                                                               bool keep_enroll_token) {
  auto env = base;
  if (!keep_enroll_token) env.erase("ENROLL_TOKEN");
  env["SIDECAR_STATUS_TOKEN"] = token;
  env["DEVICE_KEY_PATH"] = paths::display(data_folder / paths::device_key_file);
  env["SIDECAR_CONTROL_STDIN"] = "1";
  return env;
}

std::string launch_header(std::uint32_t launch, std::uint32_t pid, const std::filesystem::path& program) {
  return "=== ZELM sidecar launch " + std::to_string(launch) + " pid=" + std::to_string(pid) +
         " program=" + paths::display(program) + " ===\n";
}

bool is_passable_env_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool is_passable_env_value(std::string_view value) { return value.find('\0') == std::string_view::npos; }

std::expected<Child, LaunchError> spawn_child(Supervisor& supervisor, Inner& inner) {
  const Config& config = supervisor.config();
  const std::uint32_t launch = inner.attempts == UINT32_MAX ? UINT32_MAX : inner.attempts + 1;

  auto log = LogFile::open(paths::log_path(config.data_folder, launch));
  if (!log) return std::unexpected(log.error());
  // No process is ever started without a fresh token of its own.
  auto token = random_token_hex(config.random_source);
  if (!token) return std::unexpected(token.error());
  const auto environment =
      child_environment(build_child_env_for_attempt(config.data_folder, config.env, *token, launch == 1));

  auto in = make_pipe();
  if (!in) return std::unexpected(in.error());
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());
  // Room for bursts of output, so a chatty worker waits less on our readers.
  // Best effort: the system may refuse a size above its limit.
  (void)::fcntl(out->read.get(), F_SETPIPE_SZ, output_pipe_size);
  (void)::fcntl(err->read.get(), F_SETPIPE_SZ, output_pipe_size);

  const auto pid = start_process(config, environment, in->read.get(), out->write.get(), err->write.get());
  if (!pid) return std::unexpected(LaunchError::from_errno(pid.error()));
  // Only the worker keeps these ends: the readers then see end of stream
  // when it exits.
  in->read.reset();
  out->write.reset();
  err->write.reset();

  append_log(**log, launch_header(launch, static_cast<std::uint32_t>(*pid), config.program));

  if (auto started = start_stdout_reader(std::move(out->read), *log, supervisor.shared_from_this(), launch);
      !started) {
    discard_process(*pid);
    return std::unexpected(LaunchError{std::make_error_code(std::errc::resource_unavailable_try_again),
                                       "cannot start output reader: " + started.error()});
  }
  if (auto started = start_log_reader(std::move(err->read), *log); !started) {
    discard_process(*pid);
    return std::unexpected(LaunchError{std::make_error_code(std::errc::resource_unavailable_try_again),
                                       "cannot start output reader: " + started.error()});
  }

  inner.pid = static_cast<std::uint32_t>(*pid);
  inner.stdin = std::move(in->write);
  inner.status_port.reset();
  inner.status_token = std::move(*token);
  inner.attempts = launch;
  inner.state = State::starting;
  inner.started_at = std::chrono::steady_clock::now();
  inner.log_file_path = (*log)->path();
  return Child{*pid};
}

std::expected<std::filesystem::path, std::string> find_worker_program(
    const std::optional<std::string>& override_value,
    const std::expected<std::filesystem::path, std::error_code>& own_executable) {
  if (override_value && is_valid_utf8(*override_value)) {
    const auto trimmed = trim_unicode_space(*override_value);
    if (!trimmed.empty()) return std::filesystem::path(std::string(trimmed));
  }
  if (!own_executable) return std::unexpected("cannot locate app exe: " + own_executable.error().message());
  const auto folder = own_executable->parent_path();
  if (folder.empty()) return std::unexpected(std::string("app exe has no directory"));
  for (const char* name : worker_names) {
    const auto candidate = folder / name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::unexpected("bundled sidecar missing next to " + paths::display(folder));
}

std::expected<std::filesystem::path, std::error_code> own_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec);
  return path;
}

}  // namespace zelm::supervisor
