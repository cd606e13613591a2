#pragma once

// `ravilo-worker-ui ctl <command> [<args JSON>]`: calls one command of the
// running instance, whatever its mode (window, headless or stdio), through
// its instance socket in the data folder (owner-only, in an owner-only
// folder: no token is needed). `ravilo-worker-ui ctl url` prints a headless
// instance's control-panel address, for a new browser tab.
//
// Exit status 0: the result, as JSON (the address, for url), on `out`. 1: the
// command's error (a CoreError object as JSON, or the rejection text) on
// `err`. 2: no running instance could be reached, with a one-line reason on
// `err`.
//
// The instance's side: instance_requests() answers the socket's requests
// through the mode's bridge.

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/bridge.hpp"
#include "shell/lifecycle/command_line.hpp"
#include "shell/lifecycle/instance.hpp"

namespace zelm::shell::ctl {

inline constexpr int exit_ok = 0;
inline constexpr int exit_command_failed = 1;
inline constexpr int exit_no_instance = 2;

using lifecycle::ctl_url_command;

// The answer to `ctl url` of an instance that is not headless.
inline constexpr const char* no_url_text =
    "This instance serves no control panel address: it runs with its window or on standard input.";

// `folders`: where an instance may run, in order (the data folder, then the
// legacy one an instance falls back to).
[[nodiscard]] int run_ctl(std::span<const std::filesystem::path> folders, std::string_view command,
                          std::optional<std::string_view> args_json, std::FILE* out, std::FILE* err);

// The running instance's answers: calls through `bridge`, `show` as given,
// and `url` (empty: this mode serves no control panel).
[[nodiscard]] lifecycle::InstanceRequests instance_requests(Bridge& bridge, std::function<void()> show,
                                                            std::string url = {});

}  // namespace zelm::shell::ctl
