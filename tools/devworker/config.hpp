#pragma once

// Settings of the stand-in worker, read once at start from its environment.
// Every fault is switched on by a DEVWORKER_* variable (see README.md).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelm::devworker {

enum class Stream { out, err, both };
enum class Reset { none, before_reply, after_reply };

// The routes a transport fault applies to.
struct RouteSet {
  bool status = true;
  bool chat = true;
  bool revoke = true;
};

// A reply forced by the environment instead of the simulated one.
struct ForcedReply {
  std::optional<unsigned> status;
  std::optional<std::string> body;
};

struct Config {
  // From the launch contract.
  std::string status_token;
  std::optional<std::string> device_key_path;
  bool has_enroll_token = false;
  std::string model = "lfm3";

  // Lifecycle.
  std::vector<std::optional<std::uint64_t>> exit_after_ms;  // one entry per launch; the last repeats
  int exit_code = 1;
  std::optional<int> exit_signal;
  bool ignore_shutdown = false;
  bool outlive_app = false;  // clears the parent-death signal the app set
  std::optional<std::string> exit_stamp_path;
  std::optional<std::string> start_stamp_path;
  std::optional<std::string> counter_path;
  std::optional<std::string> fd_report;  // a path, or "-" for standard error
  std::optional<std::string> env_report_path;

  // Output.
  bool announce_port = true;
  std::uint64_t port_delay_ms = 0;
  bool crlf = false;
  std::optional<std::string> stdout_script;  // escapes decoded; {port} still in place
  std::optional<std::string> stderr_script;
  bool invalid_utf8 = false;
  std::uint64_t flood_mib = 0;
  Stream flood_stream = Stream::out;
  bool log_states = false;

  // Simulation.
  std::optional<std::string> pinned_state;
  bool wallet = true;
  std::uint64_t chat_limit = 10;
  std::uint64_t chat_delay_ms = 0;
  std::uint64_t busy_threads = 0;  // threads that keep a core busy for the worker's life

  // Replies.
  ForcedReply status_reply;
  ForcedReply chat_reply;
  ForcedReply revoke_reply;
  RouteSet fault_routes;
  std::uint64_t reply_delay_ms = 0;
  std::uint64_t byte_delay_ms = 0;
  bool chunked = false;
  std::uint64_t chunk_size = 16;
  std::uint64_t reply_total_bytes = 0;  // pad the whole reply up to this size; 0 = no padding
  Reset reset = Reset::none;
  bool silent = false;
};

// Looks a variable up; nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// Reads the configuration; the error names the variable and what is wrong with it.
[[nodiscard]] std::expected<Config, std::string> read_config(const EnvLookup& env);

// The scheduled exit of launch number `launch` (1-based), if any.
[[nodiscard]] std::optional<std::uint64_t> exit_after_for_launch(const Config& config, std::uint64_t launch);

// Decodes \n \r \t \\ and \xHH in a script value; other backslash sequences are refused.
[[nodiscard]] std::expected<std::string, std::string> decode_escapes(std::string_view text);

}  // namespace zelm::devworker
