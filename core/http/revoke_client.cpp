/*
 * Asks a running worker to revoke, after refusing port 0 and an empty token, and maps the reply's
 * status code to an owner-facing message. 200 succeeds; 503, 401 and 403, and 502 get their own
 * explanations; any other code is reported with its text.
 */
#include "http/http.hpp"

namespace zelm::http {

std::expected<void, std::string> post_revoke(std::uint16_t port, std::string_view token, Timeout timeout) {
  if (port == 0) return std::unexpected(std::string("the worker is not running yet"));
  if (token.empty()) return std::unexpected(std::string("the worker launch token is empty"));
  auto reply = exchange(Operation::revoke, port, token, timeout);
  if (!reply) return std::unexpected(std::move(reply.error()));

  // The whole status field is compared; the body is never read.
  const std::string& code = reply->status_code;
  // Compared as text, so "+200" or "0200" falls through to the general message.
  if (code == "200") return {};
  if (code == "503") {
    return std::unexpected(
        std::string("the worker has no active server session; start it, then choose Revoke again"));
  }
  if (code == "401" || code == "403") {
    return std::unexpected(
        std::string("the worker could not authenticate to the server; it may already be revoked"));
  }
  if (code == "502") {
    return std::unexpected(
        std::string("the server did not confirm the revocation; this computer's saved credentials were kept. "
                    "Check Diagnostics, then try again."));
  }
  return std::unexpected("the sidecar could not revoke this worker (HTTP " + code + ")");
}

}  // namespace zelm::http
