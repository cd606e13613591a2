#include "revoke/revoke.hpp"

#include "paths/paths.hpp"
#include "text/text.hpp"

namespace zelm::revoke {

const char* RevokeError::code() const {
  switch (kind) {
    case RevokeErrorKind::not_running:
      return "REVOKE_NO_SESSION";
    case RevokeErrorKind::revoke_failed:
      return "REVOKE_FAILED";
    case RevokeErrorKind::credentials:
      break;
  }
  return "REVOKE_CREDENTIALS";
}

RevokeError RevokeError::not_running() { return {RevokeErrorKind::not_running, not_running_message}; }

std::expected<void, RevokeError> revoke_worker(const std::filesystem::path& data_folder, std::uint16_t port,
                                               std::string_view token, http::Timeout timeout,
                                               const std::function<void()>& stop) {
  if (port == 0 || text::trim_white_space(token).empty()) return std::unexpected(RevokeError::not_running());
  if (auto revoked = http::post_revoke(port, token, timeout); !revoked) {
    return std::unexpected(RevokeError{RevokeErrorKind::revoke_failed, std::move(revoked.error())});
  }
  // The worker has confirmed: from here on it is stopped whatever happens.
  const auto wiped = paths::wipe_credentials(data_folder);
  if (stop) stop();
  if (!wiped) {
    return std::unexpected(RevokeError{
        RevokeErrorKind::credentials,
        "the worker was revoked, but its saved credentials could not be removed: " + wiped.error().text});
  }
  return {};
}

}  // namespace zelm::revoke
