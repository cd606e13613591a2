/*
 * Runs one command of a running instance from the command line, and answers such requests on the
 * instance's side. run_ctl checks the argument JSON, tries each folder's instance socket in order,
 * and sends one request line: the bare url command, or "call" with a command/args object. It then
 * maps the reply's {"ok"} or {"error"} envelope to the exit status and to out or err.
 * instance_requests passes the socket's call requests to the bridge and wraps each result in that
 * same envelope.
 */
#include "shell/ctl/ctl.hpp"

#include <string>

#include "json/json.hpp"
#include "shell/envelope.hpp"

namespace zelm::shell::ctl {
namespace {

void print_line(std::FILE* to, const std::string& text) { std::fprintf(to, "%s\n", text.c_str()); }

// One line with no indentation; the replace handler swaps invalid UTF-8 in strings instead of
// failing, so any value can be printed.
std::string dump(const auto& value) {
  return value.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

std::string envelope_line(const char* key, json::Ordered value) {
  json::Ordered line;
  line[key] = std::move(value);
  return dump(line);
}

}  // namespace

int run_ctl(std::span<const std::filesystem::path> folders, std::string_view command,
            std::optional<std::string_view> args_json, std::FILE* out, std::FILE* err) {
  json::Value args = json::Value::object();
  if (args_json) {
    auto parsed = json::parse_strict(*args_json);
    // Valid JSON that is not an object, such as an array, is refused too; only a parse failure
    // adds the parser's message.
    if (!parsed || !parsed->is_object()) {
      print_line(err, "[zelm] ctl: the arguments must be one JSON object" +
                          (parsed ? std::string() : ": " + parsed.error().message));
      return exit_command_failed;
    }
    args = std::move(*parsed);
  }

  std::optional<platform::sys::UniqueFd> connection;
  std::string why;
  // The first folder whose instance connects is used, and the rest are not tried.
  for (const auto& folder : folders) {
    auto reached = lifecycle::connect_instance(folder);
    if (reached) {
      connection = std::move(*reached);
      break;
    }
    // The first folder's reason is the one worth telling.
    if (why.empty()) why = reached.error();
  }
  if (!connection) {
    print_line(err, "[zelm] ctl: no running instance answers at " + why);
    return exit_no_instance;
  }
  // The url command is sent as the bare word. Any other command becomes "call " plus {"command",
  // "args"}, where args is an empty object when none were given.
  const std::string request =
      command == ctl_url_command
          ? std::string(ctl_url_command)
          : "call " + dump(json::Value{{"command", std::string(command)}, {"args", args}});
  // A command may take long (a stop waits out its grace): no time limit.
  const auto reply = lifecycle::exchange_line(connection->get(), request, std::nullopt);
  if (!reply) {
    print_line(err, "[zelm] ctl: the instance ended the connection before it answered");
    return exit_no_instance;
  }
  auto envelope = json::parse_strict(*reply);
  // A reply that is not an object holding "ok" or "error" exits 1, the same status as a failed
  // command.
  if (!envelope || !envelope->is_object() || !(envelope->contains("ok") || envelope->contains("error"))) {
    print_line(err, "[zelm] ctl: unexpected answer from the instance");
    return exit_command_failed;
  }
  if (envelope->contains("ok")) {
    const json::Value& ok = (*envelope)["ok"];
    // The url answer prints without JSON quotes; every other result prints as compact JSON.
    print_line(out, command == ctl_url_command && ok.is_string() ? ok.get<std::string>() : dump(ok));
    return exit_ok;
  }
  const json::Value& error = (*envelope)["error"];
  // A rejection is a string and prints as it stands; a CoreError object prints as JSON.
  print_line(err, error.is_string() ? error.get<std::string>() : dump(error));
  return exit_command_failed;
}

lifecycle::InstanceRequests instance_requests(Bridge& bridge, std::function<void()> show, std::string url) {
  return {
      .show = std::move(show),
      .call =
          [&bridge](std::string request, std::function<void(std::string)> answer) {
            auto parsed = json::parse_strict(request);
            // Requests that do not parse, or do not decode as a call, are answered at once without
            // reaching the bridge.
            if (!parsed) return answer(envelope_line("error", "invalid request: " + parsed.error().message));
            auto call = decode_call(*parsed);
            if (!call) return answer(envelope_line("error", call.error()));
            bridge.submit(std::move(call->command), std::move(call->args),
                          [answer = std::move(answer)](CommandResult result) {
                            Reply reply = reply_of(std::move(result));
                            answer(envelope_line(reply.key, std::move(reply.value)));
                          });
          },
      .url =
          [url = std::move(url)] {
            // An empty url marks a mode with no control panel; its answer is an error, which
            // run_ctl exits 1 on.
            return url.empty() ? envelope_line("error", no_url_text) : envelope_line("ok", url);
          },
  };
}

}  // namespace zelm::shell::ctl
