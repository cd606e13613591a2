#include "supervisor/launch.hpp"

#include <signal.h>

#include <algorithm>
#include <array>
#include <climits>
#include <utility>
#include <vector>

#include "error/try.hpp"
#include "paths/paths.hpp"
#include "platform/process.hpp"
#include "platform/sys.hpp"
#include "supervisor/output.hpp"
#include "supervisor/record.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/worker_record.hpp"
#include "text/text.hpp"

extern char** environ;

namespace zelm::supervisor {
namespace {

namespace sys = platform::sys;

constexpr std::array<const char*, 3> worker_names = {
    "ravilo-worker", "ravilo-worker-x86_64-pc-windows-msvc.exe", "ravilo-worker.exe"};

constexpr int output_pipe_size = 1 << 20;

// The loader's and interpreters' hooks: each of these makes a program (the worker, or one it runs) load or
// interpret code, or read configuration that names code, from where the value points. Given to the worker
// by a caller of spawnSidecar, they would turn the right to start it into running any code as the owner.
// An entry ending in "*" names every variable that begins with what precedes it.
constexpr std::string_view refused_env_names[] = {
    // dynamic loaders: Linux and the BSDs, macOS, AIX, HP-UX, IRIX
    "LD_*", "DYLD_*", "LDR_*", "LIBPATH", "SHLIB_PATH", "_RLD*",
    // the C library: character set modules, locales, messages, tunables, allocator, name service
    "GCONV_PATH", "GETCONF_DIR", "GLIBC_TUNABLES", "MALLOC_*", "LOCPATH", "NLSPATH", "PATH_LOCALE",
    "HOSTALIASES", "LOCALDOMAIN", "RES_OPTIONS", "RESOLV_HOST_CONF", "NIS_PATH",
    // where programs are found
    "PATH",
    // shells
    "IFS", "CDPATH", "ENV", "BASH_ENV", "BASH_FUNC_*", "BASHOPTS", "SHELLOPTS", "PS4", "GLOBIGNORE", "FPATH",
    "NULLCMD", "READNULLCMD", "ZDOTDIR", "TMPPREFIX",
    // terminal descriptions
    "TERMINFO", "TERMINFO_DIRS", "TERMPATH", "TERMCAP",
    // interpreters and virtual machines
    "PYTHON*", "NODE_OPTIONS", "NODE_PATH", "PERL5*", "PERLLIB", "PERLIO_DEBUG", "RUBY*", "JAVA_TOOL_OPTIONS",
    "_JAVA_OPTIONS", "JDK_JAVA_OPTIONS", "LUA_INIT*", "LUA_PATH*", "LUA_CPATH*",
    // libraries that load modules named by their configuration
    "OPENSSL_CONF", "OPENSSL_ENGINES", "OPENSSL_MODULES", "KRB5_CONFIG*", "KRB5_KTNAME",
    // authentication modules
    "AUTHSTATE", "VAR_ACE", "USR_ACE", "DLC_ACE"};

// ASCII letters compared without case: a name that only differs in case may mean the same variable where
// names are not case-sensitive.
bool same_letters(std::string_view a, std::string_view b) {
  const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return upper(x) == upper(y); });
}

bool is_loader_or_interpreter_hook(std::string_view name) {
  return std::ranges::any_of(refused_env_names, [&](std::string_view entry) {
    if (entry.ends_with('*')) {
      entry.remove_suffix(1);
      return name.size() >= entry.size() && same_letters(name.substr(0, entry.size()), entry);
    }
    return same_letters(name, entry);
  });
}

// Our own environment with the launch's variables replacing any of the same
// name, as "NAME=value" entries. Our own is passed on as it is: whoever set it
// started the app, which runs with it already.
std::vector<std::string> child_environment(std::map<std::string, std::string> vars) {
  // A name with "=" or a NUL would define some other variable, and a loader's
  // or interpreter's hook would run code of the caller's choosing: such an
  // entry is left out, and the variable of ours it names kept (spawnSidecar
  // refuses it before this).
  std::erase_if(vars, [](const auto& var) {
    return !is_passable_env_name(var.first) || !is_passable_env_value(var.second);
  });
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (vars.contains(std::string(name))) continue;
    entries.emplace_back(entry);
  }
  for (const auto& [name, value] : vars) entries.push_back(name + "=" + value);
  return entries;
}

// Ends a process we launched but cannot keep (its reader could not start).
void discard_process(const std::filesystem::path& data_folder, pid_t pid) {
  if (pid <= 0) return;
  sys::send_signal(pid, SIGKILL);
  (void)sys::wait_for_exit(pid);
  forget_worker(data_folder, pid);
  sys::reap(pid);
}

}  // namespace

std::expected<std::string, LaunchError> random_token_hex() { return random_token_hex("/dev/urandom"); }

std::expected<std::string, LaunchError> random_token_hex(const std::filesystem::path& source) {
  const std::string step = "cannot read " + paths::display(source);
  unsigned char bytes[32];
  auto got = sys::random_bytes(source, bytes);
  if (!got) return std::unexpected(error::system_error(got.error(), step));
  if (*got < sizeof bytes) {
    return std::unexpected(
        LaunchError{std::make_error_code(std::errc::io_error), step + ": fewer than 32 bytes available"});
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

std::optional<std::string_view> env_name_refusal(std::string_view name) {
  if (name.empty() || name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return "is not usable as an environment variable name";
  if (is_loader_or_interpreter_hook(name))
    return "is refused: it changes how the worker is loaded or interpreted";
  return std::nullopt;
}

bool is_passable_env_name(std::string_view name) { return !env_name_refusal(name); }

bool is_passable_env_value(std::string_view value) { return value.find('\0') == std::string_view::npos; }

std::expected<Child, LaunchError> spawn_child(Supervisor& supervisor, Inner& inner) {
  const Config& config = supervisor.config();
  const std::uint32_t launch = inner.attempts == UINT32_MAX ? UINT32_MAX : inner.attempts + 1;

  // Never two workers for one data folder: one that an earlier run left behind goes first.
  if (auto leftover = end_leftover_worker(config.data_folder); !leftover)
    return std::unexpected(leftover.error());

  auto log = ZELM_TRY(LogFile::open(paths::log_path(config.data_folder, launch)));
  // No process is ever started without a fresh token of its own.
  auto token = ZELM_TRY(random_token_hex(config.random_source));
  const auto environment =
      child_environment(build_child_env_for_attempt(config.data_folder, config.env, token, launch == 1));

  auto in = sys::pipe();
  if (!in) return std::unexpected(error::system_error(in.error()));
  auto out = sys::pipe();
  if (!out) return std::unexpected(error::system_error(out.error()));
  auto err = sys::pipe();
  if (!err) return std::unexpected(error::system_error(err.error()));
  // Room for bursts of output, so a chatty worker waits less on our readers.
  sys::grow_pipe(out->read.get(), output_pipe_size);
  sys::grow_pipe(err->read.get(), output_pipe_size);

  const auto pid = sys::spawn({.program = config.program,
                               .args = config.args,
                               .env = environment,
                               .working_dir = config.working_dir,
                               .stdin_fd = in->read.get(),
                               .stdout_fd = out->write.get(),
                               .stderr_fd = err->write.get(),
                               // Never a worker without its app: killed with us, even by SIGKILL.
                               .end_with_us = true});
  if (!pid) return std::unexpected(error::system_error(pid.error()));
  // Noted before anything can report it running, so an app killed from then
  // on leaves a worker the next start can find.
  record_worker(config.data_folder, *pid);
  // Only the worker keeps these ends: the readers then see end of stream
  // when it exits.
  in->read.reset();
  out->write.reset();
  err->write.reset();

  append_log(*log, launch_header(launch, static_cast<std::uint32_t>(*pid), config.program));

  if (auto started = start_stdout_reader(std::move(out->read), log, supervisor.shared_from_this(), launch);
      !started) {
    discard_process(config.data_folder, *pid);
    return std::unexpected(LaunchError{std::make_error_code(std::errc::resource_unavailable_try_again),
                                       "cannot start output reader: " + started.error()});
  }
  if (auto started = start_log_reader(std::move(err->read), log); !started) {
    discard_process(config.data_folder, *pid);
    return std::unexpected(LaunchError{std::make_error_code(std::errc::resource_unavailable_try_again),
                                       "cannot start output reader: " + started.error()});
  }

  inner.pid = static_cast<std::uint32_t>(*pid);
  inner.stdin = std::move(in->write);
  inner.status_port.reset();
  inner.status_token = std::move(token);
  inner.attempts = launch;
  (void)deliver(inner, {.kind = Event::Kind::launched}, config);
  inner.started_at = std::chrono::steady_clock::now();
  inner.log_file_path = log->path();
  return Child{*pid};
}

std::expected<std::filesystem::path, std::string> find_worker_program(
    const std::optional<std::string>& override_value,
    const std::expected<std::filesystem::path, std::error_code>& own_executable) {
  if (override_value && text::is_valid_utf8(*override_value)) {
    const auto trimmed = text::trim_white_space(*override_value);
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

}  // namespace zelm::supervisor
