#pragma once

// Revocation: the running worker revokes itself with the network's server
// (POST /revoke); only when it confirms are the saved credentials deleted
// and the worker stopped.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "http/http.hpp"

namespace zelm::revoke {

enum class RevokeErrorKind { not_running, revoke_failed, credentials };
// "REVOKE_NO_SESSION", "REVOKE_FAILED" or "REVOKE_CREDENTIALS".
[[nodiscard]] std::string_view code_of(RevokeErrorKind kind);

// The owner sees the message alone.
using RevokeError = error::Error<RevokeErrorKind>;

inline constexpr const char* not_running_message =
    "The worker is not running, so it cannot revoke itself. Start it, wait for Status to show it is ready, "
    "then "
    "choose Revoke again.";

[[nodiscard]] RevokeError not_running_error();

inline constexpr std::chrono::seconds revoke_timeout{20};

// The POST /revoke request, with an empty body.
[[nodiscard]] http::Request revoke_request(std::uint16_t port, std::string_view token, http::Timeout timeout);

// POST /revoke: succeeds only when the worker answers 200; any other answer
// becomes the failure text shown to the owner.
[[nodiscard]] std::expected<void, std::string> post_revoke(std::uint16_t port, std::string_view token,
                                                           http::Timeout timeout);

// In this order: refuse a missing port or token; ask the worker to revoke
// itself (a failure changes nothing); delete the credential files; run
// `stop` whether or not the deletion worked; report a deletion failure.
[[nodiscard]] std::expected<void, RevokeError> revoke_worker(const std::filesystem::path& data_folder,
                                                             std::uint16_t port, std::string_view token,
                                                             http::Timeout timeout,
                                                             const std::function<void()>& stop);

}  // namespace zelm::revoke
