#pragma once

// `ravilo-worker-ui ctl <command> [<args JSON>]`: calls one command of the
// running headless instance, found through its URL file, with its token as a
// Bearer credential. `ravilo-worker-ui ctl url` prints that instance's
// control-panel address (the line of its URL file), for a new browser tab.
//
// Exit status 0: the result, as JSON, on `out`. 1: the command's error (a
// CoreError object as JSON, or the rejection text) on `err`. 2: no running
// instance could be reached, with a one-line reason on `err`.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace zelm::shell::ctl {

inline constexpr int exit_ok = 0;
inline constexpr int exit_command_failed = 1;
inline constexpr int exit_no_instance = 2;

// The ctl verb that prints the address instead of calling a command.
inline constexpr std::string_view url_command = "url";

// `folders`: where an instance's URL file may be, in order (the data folder,
// then the legacy one an instance falls back to).
[[nodiscard]] int run_ctl(std::span<const std::filesystem::path> folders, std::string_view command,
                          std::optional<std::string_view> args_json, std::FILE* out, std::FILE* err);

}  // namespace zelm::shell::ctl
