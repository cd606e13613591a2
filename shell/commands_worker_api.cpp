// The commands that talk to the running worker: status, chat, revocation.

#include "chat/chat.hpp"
#include "error/try.hpp"
#include "revoke/revoke.hpp"
#include "shell/app_state.hpp"
#include "shell/commands.hpp"
#include "status/status.hpp"
#include "supervisor/supervisor.hpp"

namespace zelm::shell {
namespace {

constexpr const char* shutting_down_message = "ZELM Worker is shutting down; the chat was not finished.";

CommandResult sidecar_status(AppState& state, const Args& args) {
  auto handle = ZELM_TRY(args.optional_string("handle"));
  return worker_status_json(supervisor_for(state, handle).get());
}

CommandResult worker_chat(AppState& state, const Args& args) {
  auto raw = ZELM_TRY(args.required("messages"));
  auto messages = chat::messages_from_json(raw);
  if (!messages) return std::unexpected(args.reject("messages", messages.error()));
  const auto supervisor = supervisor_for(state, std::nullopt);
  if (!supervisor) return std::unexpected(CoreError::make("NO_SESSION", chat::no_session_message));
  // The bridge turns anything thrown on the way into "chat task failed: ".
  auto reply = supervisor->chat(*messages);
  if (!reply && state.shutting_down)
    return std::unexpected(CoreError::make("SHUTTING_DOWN", shutting_down_message));
  if (!reply) return std::unexpected(to_core_error(reply.error()));
  return chat::to_json(*reply);
}

CommandResult revoke_worker(AppState& state, const Args& args) {
  auto handle = ZELM_TRY(args.optional_string("handle"));
  auto grace_ms = ZELM_TRY(args.grace_ms());
  // The owner's intent becomes stopped once the worker has revoked itself.
  auto revoked = state.contribution.revoke(state.data_folder, handle, grace_ms);
  if (!revoked) return std::unexpected(to_core_error(revoked.error()));
  return ok_null();
}

}  // namespace

json::Ordered worker_status_json(const supervisor::Supervisor* supervisor) {
  if (supervisor == nullptr) return status::to_json(status::StatusView::down(0, std::nullopt));
  return status::to_json(supervisor->status());
}

void register_worker_api_commands(CommandTable& table) {
  table.add("sidecarStatus", {Mode::slow_read, sidecar_status});
  // A chat may wait minutes for the worker; it runs on the pool so that no
  // other command waits for it.
  table.add("workerChat", {Mode::blocking, worker_chat});
  table.add("revokeWorker", {Mode::synchronous, revoke_worker});
}

}  // namespace zelm::shell
