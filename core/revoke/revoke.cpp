/*
 * Asks the running worker, over its local port and bearer token, to revoke itself, and turns the
 * HTTP status into a sentence for the owner. Only after a 200 does it delete the saved credentials
 * and run the caller's stop callback. post_revoke yields plain text; revoke_worker wraps that text
 * in a RevokeError whose kind maps to a fixed code through code_of.
 */
#include "revoke/revoke.hpp"

#include "paths/paths.hpp"
#include "text/names.hpp"
#include "text/text.hpp"

namespace zelm::revoke {

http::Request revoke_request(std::uint16_t port, std::string_view token, http::Timeout timeout) {
  // An empty body; the reply's body is never read, so it is never decoded either.
  http::Request request = http::request_to("POST", "/revoke", port, token, timeout);
  request.body = std::string_view();
  return request;
}

std::expected<void, std::string> post_revoke(std::uint16_t port, std::string_view token,
                                             http::Timeout timeout) {
  // Both refusals are checked before any connection, so neither sends a request.
  if (port == 0) return std::unexpected(std::string("the worker is not running yet"));
  if (token.empty()) return std::unexpected(std::string("the worker launch token is empty"));
  auto reply = http::exchange(revoke_request(port, token, timeout));
  if (!reply) return std::unexpected(http::describe_plainly(reply.error(), "revoke", port));

  // The whole status field is compared; the body is never read.
  const std::string& code = reply->status_code;
  // Only the exact string 200 succeeds; a status such as 0200 or 204 falls through to the generic
  // message.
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

std::string_view code_of(RevokeErrorKind kind) {
  static constexpr text::Named<RevokeErrorKind> codes[] = {
      {RevokeErrorKind::not_running, "REVOKE_NO_SESSION"},
      {RevokeErrorKind::revoke_failed, "REVOKE_FAILED"},
      {RevokeErrorKind::credentials, "REVOKE_CREDENTIALS"}};
  return text::name_of(codes, kind);
}

RevokeError not_running_error() { return {RevokeErrorKind::not_running, not_running_message}; }

std::expected<void, RevokeError> revoke_worker(const std::filesystem::path& data_folder, std::uint16_t port,
                                               std::string_view token, http::Timeout timeout,
                                               const std::function<void()>& stop) {
  // Unlike post_revoke, this also treats a token of only white space as not running, and it
  // returns the fixed not-running error without touching the network.
  if (port == 0 || text::trim_white_space(token).empty()) return std::unexpected(not_running_error());
  if (auto revoked = post_revoke(port, token, timeout); !revoked) {
    return std::unexpected(RevokeError{RevokeErrorKind::revoke_failed, std::move(revoked.error())});
  }
  // The worker has confirmed: from here on it is stopped whatever happens.
  const auto wiped = paths::wipe_credentials(data_folder);
  if (stop) stop();
  if (!wiped) {
    return std::unexpected(RevokeError{
        RevokeErrorKind::credentials,
        "the worker was revoked, but its saved credentials could not be removed: " + wiped.error().message});
  }
  return {};
}

}  // namespace zelm::revoke
