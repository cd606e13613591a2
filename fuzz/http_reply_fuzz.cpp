// The whole reply parser, with the rules of each of the worker API's requests:
// never a crash, only the failures those rules allow, and a status code that
// is one field of the status line.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "chat/chat.hpp"
#include "http/http.hpp"
#include "revoke/revoke.hpp"
#include "status/status.hpp"
#include "text/text.hpp"

namespace {

using zelm::http::FailureKind;

bool known_failure(const zelm::http::Request& request, const zelm::http::Failure& failure) {
  switch (failure.kind) {
    case FailureKind::no_terminator:
    case FailureKind::no_status_code:
      return failure.detail.empty();
    case FailureKind::malformed: {
      // Only a request that decodes chunked bodies meets the decoder's own texts.
      const std::string& text = failure.detail;
      return request.chunked &&
             (text == "chunked body has no size line" || text == "chunk size line is not ASCII" ||
              text == "chunked body is truncated" || text.starts_with("invalid chunk size \""));
    }
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const zelm::http::Request requests[] = {
      zelm::status::status_request(1, "t", zelm::status::status_timeout),
      zelm::chat::chat_request(1, "t", "{}", zelm::chat::chat_timeout),
      zelm::revoke::revoke_request(1, "t", zelm::revoke::revoke_timeout),
  };
  for (const auto& request : requests) {
    const auto reply = zelm::http::parse_reply(request, bytes);
    if (!reply) {
      if (!known_failure(request, reply.error())) std::abort();
      continue;
    }
    if (reply->status_code.empty() || zelm::text::split_white_space(reply->status_code).size() != 1)
      std::abort();
    if (request.numeric_status && !zelm::http::parse_status_number(reply->status_code)) std::abort();
    if (reply->body.size() > bytes.size()) std::abort();
  }
  return 0;
}
