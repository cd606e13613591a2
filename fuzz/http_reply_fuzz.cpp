// The whole reply parser, for each operation: never a crash, failures only
// with the operation's own texts, and a status code that is one field of the
// status line.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/http.hpp"
#include "text/text.hpp"

namespace {

using zelm::http::Operation;

bool known_failure(Operation op, const std::string& text) {
  const std::string prefix = op == Operation::chat     ? "the chat reply"
                             : op == Operation::status ? "status response"
                                                       : "revoke response";
  if (text == prefix + " has no header terminator" || text == prefix + " has no status code") return true;
  if (op == Operation::chat) return text.starts_with("the chat reply is malformed: ");
  // Status passes the decoder's own texts on unchanged.
  return op == Operation::status &&
         (text == "chunked body has no size line" || text == "chunk size line is not ASCII" ||
          text == "chunked body is truncated" || text.starts_with("invalid chunk size \""));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const Operation op : {Operation::status, Operation::chat, Operation::revoke}) {
    const auto reply = zelm::http::parse_reply(op, bytes);
    if (!reply) {
      if (!known_failure(op, reply.error())) std::abort();
      continue;
    }
    if (reply->status_code.empty() || zelm::text::split_white_space(reply->status_code).size() != 1)
      std::abort();
    if (op == Operation::chat && !zelm::http::parse_status_number(reply->status_code)) std::abort();
    if (reply->body.size() > bytes.size()) std::abort();
  }
  return 0;
}
