#include "shell/stdio/stdio_transport.hpp"

#include <mutex>
#include <string>

#include "json/json.hpp"
#include "shell/envelope.hpp"

namespace zelm::shell {
namespace {

class ReplyWriter {
 public:
  explicit ReplyWriter(std::FILE* out) : out_(out) {}

  void write(const json::Ordered& id, const char* key, const json::Ordered& value) {
    json::Ordered line;
    line["id"] = id;
    line[key] = value;
    std::string text = line.dump(-1, ' ', false, json::Ordered::error_handler_t::replace);
    text.push_back('\n');
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
  }

 private:
  std::FILE* out_;
  std::mutex mutex_;
};

json::Ordered to_ordered(const json::Value& v) {
  return json::Ordered::parse(v.dump(-1, ' ', false, json::Value::error_handler_t::replace));
}

bool only_space(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

void serve_line(Bridge& bridge, ReplyWriter& writer, const std::string& line) {
  auto request = json::parse_strict(line);
  if (!request) {
    writer.write(nullptr, "error", "invalid request: " + request.error().message);
    return;
  }
  if (request->is_object() &&
      (!request->contains("id") || !((*request)["id"].is_number() || (*request)["id"].is_string()))) {
    writer.write(nullptr, "error", "invalid request: `id` must be a number or a string");
    return;
  }
  if (request->is_object() && (*request)["id"].is_number_float()) {
    // Echoed as a float, a fraction or an integer beyond 64 bits would not
    // match the caller's id.
    writer.write(nullptr, "error", "invalid request: a numeric `id` must be an integer of at most 64 bits");
    return;
  }
  auto call = decode_call(*request);
  if (!call) {
    writer.write(nullptr, "error", call.error());
    return;
  }
  bridge.submit(std::move(call->command), std::move(call->args),
                [&writer, id = to_ordered((*request)["id"])](CommandResult result) {
                  const Reply reply = reply_of(std::move(result));
                  writer.write(id, reply.key, reply.value);
                });
}

// Waits until `in_fd` has input, unless a stop comes first; a failed wait
// lets the read say what is wrong.
bool input_ready(int in_fd, const platform::sys::Latch* stop) {
  if (stop == nullptr) return true;  // the read itself waits
  const auto ready = platform::sys::wait_for_input(in_fd, *stop);
  return !ready || *ready == platform::sys::Ready::input;
}

}  // namespace

void serve_stdio(Bridge& bridge, int in_fd, std::FILE* out, const StdioEnd& end) {
  ReplyWriter writer(out);
  std::string pending;
  // Inside a line longer than max_request_line: what is left of it is
  // dropped up to its line feed, so it is never held whole.
  bool overlong = false;
  const auto refuse_overlong = [&] {
    writer.write(nullptr, "error",
                 "invalid request: longer than " + std::to_string(max_request_line) + " bytes");
    overlong = false;
  };
  char chunk[65536];
  while (input_ready(in_fd, end.stop)) {
    const auto got = platform::sys::read_some(in_fd, chunk);
    if (!got && got.error() == std::errc::resource_unavailable_try_again) continue;
    const std::size_t n = got.value_or(0);
    if (n == 0) {
      // The last line may lack its line feed.
      if (overlong) {
        refuse_overlong();
      } else if (!only_space(pending)) {
        serve_line(bridge, writer, pending);
      }
      break;
    }
    pending.append(chunk, n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (overlong || nl - start > max_request_line) {
        refuse_overlong();
        continue;
      }
      std::string line = pending.substr(start, nl - start);
      if (!only_space(line)) serve_line(bridge, writer, line);
    }
    pending.erase(0, start);
    if (pending.size() > max_request_line) {
      overlong = true;
      pending.clear();
    }
  }
  if (end.before_drain) end.before_drain();
  bridge.drain();
}

}  // namespace zelm::shell
