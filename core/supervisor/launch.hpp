#pragma once

// Launching one worker process: its environment, its status token, its
// pipes and its launch log.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "error/error.hpp"

namespace zelm::supervisor {

class Supervisor;
struct Inner;

// Why a launch failed: the system's error and its text (which may name the
// step, e.g. "cannot read /dev/urandom: No such file or directory").
using LaunchError = error::SystemError;

// A launched process, for the monitor, which only waits on it.
struct Child {
  pid_t pid = -1;
};

// Launches the next process of the supervisor. The caller holds the
// supervisor's mutex; on success `inner` records the new process and its two
// output readers are running.
[[nodiscard]] std::expected<Child, LaunchError> spawn_child(Supervisor& supervisor, Inner& inner);

// The variables one launch adds to the base map: a fresh status token, the
// device key path inside the data folder, the control-on-stdin flag; the
// enrolment token only when `keep_enroll_token`.
[[nodiscard]] std::map<std::string, std::string> build_child_env_for_attempt(
    const std::filesystem::path& data_folder, const std::map<std::string, std::string>& base,
    const std::string& token, bool keep_enroll_token);

// 32 bytes of the system random source as 64 lowercase hex digits.
[[nodiscard]] std::expected<std::string, LaunchError> random_token_hex();
[[nodiscard]] std::expected<std::string, LaunchError> random_token_hex(const std::filesystem::path& source);

// "=== ZELM sidecar launch <n> pid=<pid> program=<path> ===\n"
[[nodiscard]] std::string launch_header(std::uint32_t launch, std::uint32_t pid,
                                        const std::filesystem::path& program);

// Why a caller may not give the worker a variable of this name, as a phrase
// that follows the quoted name ("is not usable as an environment variable
// name"), or nothing when it may. Refused: names that are empty or hold "="
// or a NUL, and names that change how a program is loaded or interpreted
// (the dynamic loader's LD_*, PATH, interpreter hooks such as PYTHON*, ...),
// compared without regard to ASCII case. The worker inherits the app's own
// environment as it is: whoever set that started the app itself.
[[nodiscard]] std::optional<std::string_view> env_name_refusal(std::string_view name);
// No refusal for the name.
[[nodiscard]] bool is_passable_env_name(std::string_view name);
[[nodiscard]] bool is_passable_env_value(std::string_view value);

// Which worker executable to launch. `override_value` is the value of
// "RAVILO_SIDECAR_BIN" when set; `own_executable` the path of the running
// application (or why it is unknown). The error is the owner-facing message.
[[nodiscard]] std::expected<std::filesystem::path, std::string> find_worker_program(
    const std::optional<std::string>& override_value,
    const std::expected<std::filesystem::path, std::error_code>& own_executable);

}  // namespace zelm::supervisor
