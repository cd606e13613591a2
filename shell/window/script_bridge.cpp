// The page's calls: the "zelm" script message handler with reply. The page
// posts {"command": <name>, "args": {...}} and its promise resolves with the
// reply envelope. Calls run on the bridge's threads; replies come back to
// the GTK thread, so the window never waits for a command.

#include <jsc/jsc.h>

#include <string>

#include "json/json.hpp"
#include "shell/envelope.hpp"
#include "shell/window/app.hpp"

namespace zelm::shell::window {
namespace {

struct PendingReply {
  App* app;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string command;
  json::Ordered envelope;
  bool ok;
};

void answer(WebKitScriptMessageReply* reply, JSCContext* context, const json::Ordered& envelope) {
  const std::string text = envelope.dump(-1, ' ', false, json::Ordered::error_handler_t::replace);
  JSCValue* value = jsc_value_new_from_json(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

gboolean deliver(gpointer data) {
  auto* pending = static_cast<PendingReply*>(data);
  App& app = *pending->app;
  answer(pending->reply, pending->context, pending->envelope);
  ++app.calls[pending->command];
  app.first_answer_us.try_emplace(pending->command, g_get_monotonic_time());
  // A revocation the owner cannot see happen is worth a notification.
  if (pending->command == "revokeWorker" && pending->ok && !main_window_visible(app)) {
    notify(app, "This computer was revoked",
           "The worker removed this computer from the network and its credentials were deleted.");
  }
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->context);
  delete pending;
  return G_SOURCE_REMOVE;
}

// The request's command and arguments, or the text the call is refused with.
std::expected<Call, std::string> read_request(JSCValue* value) {
  char* text = jsc_value_to_json(value, 0);
  if (!text) return std::unexpected(std::string("invalid request: expected a JSON object"));
  auto request = json::parse_strict(text);
  g_free(text);
  if (!request) return std::unexpected("invalid request: " + request.error().message);
  return decode_call(*request);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  App& app = *static_cast<App*>(data);
  JSCContext* context = jsc_value_get_context(value);
  auto request = read_request(value);
  if (!request) {
    answer(reply, context, json::Ordered{{"error", request.error()}});
    return TRUE;
  }
  auto* pending = new PendingReply{
      &app, webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context)), request->command, {},
      false};
  app.bridge->submit(std::move(request->command), std::move(request->args), [pending](CommandResult result) {
    pending->ok = result.has_value();
    const Reply reply = reply_of(std::move(result));
    pending->envelope = json::Ordered{{reply.key, reply.value}};
    // At the default priority: an idle one would wait behind every redraw
    // and resource load of a page that is still starting.
    g_idle_add_full(G_PRIORITY_DEFAULT, deliver, pending, nullptr);
  });
  return TRUE;
}

}  // namespace

void connect_script_bridge(App& app, WebKitUserContentManager* manager) {
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "zelm", nullptr);
  g_signal_connect(manager, "script-message-with-reply-received::zelm", G_CALLBACK(on_message), &app);
}

}  // namespace zelm::shell::window
