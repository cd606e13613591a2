/*
 * Serves one JSON request per line read from an input stream. Each non-blank line is checked for a
 * JSON object with a number or string id and a string command; a bad line gets an error reply with
 * a null id. A good line goes to the bridge with a callback that writes the reply. ReplyWriter's
 * mutex keeps replies from concurrent callbacks on separate whole lines. drain at the end holds
 * the return until pending replies are written.
 */
#include "stdio_transport.hpp"

#include <mutex>
#include <string>

#include "json/json.hpp"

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
    // Serialising happens before the lock, which guards only the write and the flush. Flushing
    // each line lets the reader see a reply at once.
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
  }

 private:
  std::FILE* out_;
  std::mutex mutex_;
};

// Dumping and re-parsing turns the id into the Ordered type, and bad UTF-8 is replaced rather than
// thrown on.
json::Ordered to_ordered(const json::Value& v) {
  return json::Ordered::parse(v.dump(-1, ' ', false, json::Value::error_handler_t::replace));
}

// A "\r" left over from CRLF input, or only spaces and tabs, counts as blank and gets no reply.
bool only_space(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

}  // namespace

void serve_stdio(Bridge& bridge, std::istream& in, std::FILE* out) {
  ReplyWriter writer(out);
  std::string line;
  while (std::getline(in, line)) {
    if (only_space(line)) continue;
    auto request = json::parse_strict(line);
    const char* problem = nullptr;
    std::string parse_text;
    if (!request) {
      parse_text = "invalid request: " + request.error().message;
    } else if (!request->is_object()) {
      problem = "invalid request: expected a JSON object";
    } else if (!request->contains("id") || !((*request)["id"].is_number() || (*request)["id"].is_string())) {
      problem = "invalid request: `id` must be a number or a string";
    } else if (!request->contains("command") || !(*request)["command"].is_string()) {
      problem = "invalid request: `command` must be a string";
    }
    // No id can be relied on here, so the reply's id is null. A parse failure reports the parser's
    // message, and a shape problem reports its fixed text.
    if (!request || problem) {
      writer.write(nullptr, "error", problem ? std::string(problem) : parse_text);
      continue;
    }
    json::Ordered id = to_ordered((*request)["id"]);
    // A missing args field reaches the command as JSON null, not an empty object.
    json::Value args = request->contains("args") ? (*request)["args"] : json::Value(nullptr);
    bridge.submit((*request)["command"].get<std::string>(), std::move(args),
                  [&writer, id = std::move(id)](CommandResult result) {
                    if (result) {
                      writer.write(id, "ok", *result);
                    } else if (const auto* core = std::get_if<CoreError>(&result.error())) {
                      writer.write(id, "error", core->to_json());
                    } else {
                      writer.write(id, "error", std::get<Rejection>(result.error()).text);
                    }
                  });
  }
  bridge.drain();
}

}  // namespace zelm::shell
