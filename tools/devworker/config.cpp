/*
 * Turns environment variables into a Config. read_config looks each variable up through the
 * supplied EnvLookup and passes it to a Reader, whose flag, number, bounded, script and reply
 * helpers parse the text and write a field only when parsing succeeds. A failing variable keeps
 * its default, and only the first failure message is kept, so read_config walks the whole list and
 * reports one error at the end. decode_escapes expands the backslash sequences of script values,
 * and exit_after_for_launch picks a launch's exit delay from the list that parse_exit_list builds.
 */
#include "config.hpp"

#include <charconv>
#include <string>
#include <system_error>
#include <type_traits>

namespace zelm::devworker {
namespace {

// Accepts only a whole unsigned decimal. from_chars stops at the first non-digit, so for "1.5" ptr
// falls short of end, and "-1" fails outright. A value too big for 64 bits gives an error code and
// is refused as well.
std::expected<std::uint64_t, std::string> parse_u64(std::string_view name, std::string_view text) {
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc{} || ptr != end) {
    return std::unexpected(std::string(name) + ": not a decimal number: \"" + std::string(text) + "\"");
  }
  return value;
}

// Only these four exact spellings are accepted and case matters, so "TRUE" or "yes" is an error
// that names the variable.
std::expected<bool, std::string> parse_flag(std::string_view name, std::string_view text) {
  if (text == "1" || text == "true") return true;
  if (text == "0" || text == "false") return false;
  return std::unexpected(std::string(name) + ": expected 1 or 0, got \"" + std::string(text) + "\"");
}

// Collects the first failure so that read_config stays a flat list of variables.
class Reader {
 public:
  // Keeps a reference to the lookup, so the EnvLookup must outlive the Reader.
  explicit Reader(const EnvLookup& env) : env_(env) {}

  // Passes the value through unchanged: an unset variable gives nullopt, an empty one gives an
  // empty string, and neither is an error.
  std::optional<std::string> text(std::string_view name) { return env_(name); }

  // An unset variable leaves out untouched; a bad value records an error and also leaves out at
  // its default.
  void flag(std::string_view name, bool& out) {
    if (auto v = env_(name)) keep(parse_flag(name, *v), out);
  }

  void number(std::string_view name, std::uint64_t& out) {
    if (auto v = env_(name)) keep(parse_u64(name, *v), out);
  }

  // The range is inclusive. out may be a plain integer or an optional of one, and the cast targets
  // out's own type only after the range check, so the value always fits. Example:
  // DEVWORKER_EXIT_CODE "256" with 0..255 becomes "must be from 0 to 255".
  void bounded(std::string_view name, std::uint64_t low, std::uint64_t high, auto& out) {
    auto v = env_(name);
    if (!v) return;
    auto n = parse_u64(name, *v);
    if (n && (*n < low || *n > high)) {
      n = std::unexpected(std::string(name) + ": must be from " + std::to_string(low) + " to " +
                          std::to_string(high));
    }
    if (n) {
      out = static_cast<std::remove_cvref_t<decltype(out)>>(*n);
    } else if (error_.empty()) {
      error_ = n.error();
    }
  }

  // Stores the decoded text. A bad escape is reported as the variable name followed by
  // decode_escapes' message, for example "DEVWORKER_STDERR_SCRIPT: unknown escape \q".
  void script(std::string_view name, std::optional<std::string>& out) {
    if (auto v = env_(name)) {
      auto decoded = decode_escapes(*v);
      if (decoded) {
        out = std::move(*decoded);
      } else {
        fail(std::string(name) + ": " + decoded.error());
      }
    }
  }

  // prefix_STATUS (100 to 999) and prefix_BODY are read independently, so either can be set
  // without the other. out.status becomes nullopt when the status is unset or rejected.
  void reply(std::string_view prefix, ForcedReply& out) {
    std::string status_name = std::string(prefix) + "_STATUS";
    std::optional<unsigned> status;
    bounded(status_name, 100, 999, status);
    out.status = status;
    out.body = env_(std::string(prefix) + "_BODY");
  }

  // Because the first failure wins, the reported error names the earliest bad variable in
  // read_config's order.
  void fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }

  const std::string& error() const { return error_; }

 private:
  template <typename T>
  void keep(std::expected<T, std::string> v, T& out) {
    if (v) {
      out = *v;
    } else {
      fail(v.error());
    }
  }

  const EnvLookup& env_;
  std::string error_;
};

// Splits on every comma, and an empty item or "-" means no scheduled exit for that launch.
// "100,,250,-" gives {100, none, 250, none}, an empty text gives a single none, and a trailing
// comma adds a final none.
std::expected<std::vector<std::optional<std::uint64_t>>, std::string> parse_exit_list(std::string_view text) {
  std::vector<std::optional<std::uint64_t>> out;
  std::size_t start = 0;
  while (true) {
    auto comma = text.find(',', start);
    // For the last item there is no comma, so the substring runs to the end of the text.
    auto item = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (item.empty() || item == "-") {
      out.emplace_back(std::nullopt);
    } else {
      auto n = parse_u64("DEVWORKER_EXIT_AFTER_MS", item);
      if (!n) return std::unexpected(n.error());
      out.emplace_back(*n);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

// Decoding never lengthens the text, so reserving the input size is enough. \xHH takes exactly two
// hex digits of either case and may produce any byte, NUL included.
std::expected<std::string, std::string> decode_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // A trailing backslash has nothing left to escape.
    if (i + 1 >= text.size()) return std::unexpected("a lone backslash at the end");
    char e = text[++i];
    switch (e) {
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case 'x': {
        // i is at the 'x', so both digits need i+1 and i+2 to be inside the text.
        if (i + 2 >= text.size()) {
          return std::unexpected("\\x needs two hexadecimal digits");
        }
        unsigned value = 0;
        auto* first = text.data() + i + 1;
        // Parses exactly two characters. A bad first digit gives an error code; a bad second digit
        // leaves ptr short of first+2.
        auto [ptr, ec] = std::from_chars(first, first + 2, value, 16);
        if (ec != std::errc{} || ptr != first + 2) return std::unexpected("\\x needs two hexadecimal digits");
        out.push_back(static_cast<char>(value));
        // Skips the two digits; the loop's ++i then moves past the second one.
        i += 2;
        break;
      }
      default:
        return std::unexpected(std::string("unknown escape \\") + e);
    }
  }
  return out;
}

// The order of the reads below decides which error is reported, because the first failure wins.
// The launch-contract variables at the top are never rejected.
std::expected<Config, std::string> read_config(const EnvLookup& env) {
  Config c;
  Reader r(env);

  // A missing token becomes an empty string.
  c.status_token = env("SIDECAR_STATUS_TOKEN").value_or("");
  // Empty values count as unset, so the defaults stay.
  if (auto v = env("DEVICE_KEY_PATH"); v && !v->empty()) c.device_key_path = *v;
  if (auto v = env("ENROLL_TOKEN"); v && !v->empty()) c.has_enroll_token = true;
  if (auto v = env("OLLAMA_MODEL"); v && !v->empty()) c.model = *v;

  if (auto v = env("DEVWORKER_EXIT_AFTER_MS")) {
    auto list = parse_exit_list(*v);
    if (list) {
      c.exit_after_ms = std::move(*list);
    } else {
      // The list's error goes through the Reader, so it takes part in the first-error rule.
      r.fail(list.error());
    }
  }
  r.bounded("DEVWORKER_EXIT_CODE", 0, 255, c.exit_code);
  // Read into an optional so that an unset signal stays nullopt rather than a number.
  std::optional<int> signal;
  r.bounded("DEVWORKER_EXIT_SIGNAL", 1, 64, signal);
  c.exit_signal = signal;
  r.flag("DEVWORKER_IGNORE_SHUTDOWN", c.ignore_shutdown);
  r.flag("DEVWORKER_OUTLIVE_APP", c.outlive_app);
  c.exit_stamp_path = r.text("DEVWORKER_EXIT_STAMP");
  c.start_stamp_path = r.text("DEVWORKER_START_STAMP");
  c.counter_path = r.text("DEVWORKER_COUNTER_FILE");
  c.fd_report = r.text("DEVWORKER_FD_REPORT");
  c.env_report_path = r.text("DEVWORKER_ENV_REPORT");

  // The variable is inverted: DEVWORKER_NO_PORT=1 turns announcing off.
  bool no_port = false;
  r.flag("DEVWORKER_NO_PORT", no_port);
  c.announce_port = !no_port;
  r.number("DEVWORKER_PORT_DELAY_MS", c.port_delay_ms);
  r.flag("DEVWORKER_CRLF", c.crlf);
  r.script("DEVWORKER_STDOUT_SCRIPT", c.stdout_script);
  r.script("DEVWORKER_STDERR_SCRIPT", c.stderr_script);
  r.flag("DEVWORKER_INVALID_UTF8", c.invalid_utf8);
  r.number("DEVWORKER_FLOOD_MIB", c.flood_mib);
  if (auto v = r.text("DEVWORKER_FLOOD_STREAM")) {
    if (*v == "stdout") {
      c.flood_stream = Stream::out;
    } else if (*v == "stderr") {
      c.flood_stream = Stream::err;
    } else if (*v == "both") {
      c.flood_stream = Stream::both;
    } else {
      r.fail("DEVWORKER_FLOOD_STREAM: expected stdout, stderr or both, got \"" + *v + "\"");
    }
  }
  r.flag("DEVWORKER_LOG_STATES", c.log_states);

  if (auto v = r.text("DEVWORKER_STATE"); v && !v->empty()) c.pinned_state = *v;
  bool no_wallet = false;
  r.flag("DEVWORKER_NO_WALLET", no_wallet);
  c.wallet = !no_wallet;
  r.number("DEVWORKER_CHAT_LIMIT", c.chat_limit);
  r.number("DEVWORKER_CHAT_DELAY_MS", c.chat_delay_ms);
  r.bounded("DEVWORKER_BUSY_THREADS", 0, 16, c.busy_threads);

  r.reply("DEVWORKER_STATUS", c.status_reply);
  r.reply("DEVWORKER_CHAT", c.chat_reply);
  r.reply("DEVWORKER_REVOKE", c.revoke_reply);
  if (auto v = r.text("DEVWORKER_FAULT_ROUTES")) {
    // Setting the variable at all clears every route first, so only the listed routes are on, and
    // an empty value turns them all off. An empty item between commas is reported as an unknown
    // route.
    c.fault_routes = RouteSet{false, false, false};
    std::string_view rest = *v;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      auto item = rest.substr(0, comma);
      if (item == "status") {
        c.fault_routes.status = true;
      } else if (item == "chat") {
        c.fault_routes.chat = true;
      } else if (item == "revoke") {
        c.fault_routes.revoke = true;
      } else {
        r.fail("DEVWORKER_FAULT_ROUTES: unknown route \"" + std::string(item) + "\"");
      }
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  }
  r.number("DEVWORKER_REPLY_DELAY_MS", c.reply_delay_ms);
  r.number("DEVWORKER_BYTE_DELAY_MS", c.byte_delay_ms);
  r.flag("DEVWORKER_CHUNKED", c.chunked);
  // The chunk size is at least 1, so the body can always be split.
  r.bounded("DEVWORKER_CHUNK_SIZE", 1, 1u << 20, c.chunk_size);
  r.bounded("DEVWORKER_REPLY_TOTAL_BYTES", 0, 64u << 20, c.reply_total_bytes);
  if (auto v = r.text("DEVWORKER_RESET")) {
    if (*v == "before-reply") {
      c.reset = Reset::before_reply;
    } else if (*v == "after-reply") {
      c.reset = Reset::after_reply;
    } else if (*v == "none") {
      c.reset = Reset::none;
    } else {
      r.fail("DEVWORKER_RESET: expected before-reply, after-reply or none, got \"" + *v + "\"");
    }
  }
  r.flag("DEVWORKER_SILENT", c.silent);

  // Any recorded error discards the whole Config.
  if (!r.error().empty()) return std::unexpected(r.error());
  return c;
}

// launch is 1-based and 0 is treated as 1. Launch numbers past the end reuse the last entry: with
// {100, none, 250, none}, launch 9 maps to index 3, which is none. An empty list means no exit is
// scheduled.
std::optional<std::uint64_t> exit_after_for_launch(const Config& config, std::uint64_t launch) {
  if (config.exit_after_ms.empty()) return std::nullopt;
  std::size_t index = launch == 0 ? 0 : static_cast<std::size_t>(launch - 1);
  if (index >= config.exit_after_ms.size()) index = config.exit_after_ms.size() - 1;
  return config.exit_after_ms[index];
}

}  // namespace zelm::devworker
