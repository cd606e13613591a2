// The worker operations of a supervisor: each copies the state, port and
// token under the lock and talks to the worker only after releasing it, so
// a slow chat never holds up status polls, pausing or stopping.

#include <mutex>
#include <string>

#include "supervisor/record.hpp"
#include "supervisor/supervisor.hpp"

namespace zelm::supervisor {

namespace {

// The port and the token, once both are known.
std::optional<http::Endpoint> endpoint_of(const WorkerView& v) {
  if (!v.status_port || !v.status_token) return std::nullopt;
  return http::Endpoint{*v.status_port, *v.status_token};
}

}  // namespace

status::StatusView Supervisor::status() const {
  const WorkerView v = worker_view();
  return status::view_of({v.state, endpoint_of(v), v.restarts, v.last_error});
}

std::expected<chat::WorkerChatResult, chat::ChatError> Supervisor::chat(
    std::span<const chat::WorkerChatMessage> messages) const {
  // chat_with refuses an invalid conversation first, whatever the state.
  const WorkerView v = worker_view();
  return chat::chat_with(messages, {v.state, endpoint_of(v)});
}

std::expected<void, revoke::RevokeError> Supervisor::revoke(std::uint64_t grace_ms) {
  const WorkerView v = worker_view();
  if (!v.status_port || *v.status_port == 0 || !v.status_token || v.status_token->empty()) {
    return std::unexpected(revoke::not_running_error());
  }
  auto revoked = revoke::revoke_worker(config().data_folder, *v.status_port, *v.status_token,
                                       revoke::revoke_timeout, [this, grace_ms] { kill(grace_ms); });
  if (revoked) {
    Shared& shared = shared_of(*this);
    std::lock_guard lock(shared.mutex);
    tell(shared, config(), false, true);
  }
  return revoked;
}

}  // namespace zelm::supervisor
