// The page's calls: the "zelm" script message handler with reply. The page
// posts {"command": <name>, "args": {...}} and its promise resolves with the
// reply envelope. The app runs the calls on its own threads; replies come
// back to the GTK thread, so the window never waits for a command.

#include <jsc/jsc.h>

#include <cstring>
#include <string>

#include "shell/window/app.hpp"

namespace zelm::shell::window {
namespace {

struct PendingReply {
  App* app;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string command;   // for the observer, when there is one; empty when the page named none
  std::string envelope;  // the reply's JSON text
};

gboolean deliver(gpointer data) {
  auto* pending = static_cast<PendingReply*>(data);
  App& app = *pending->app;
  JSCValue* value = jsc_value_new_from_json(pending->context, pending->envelope.c_str());
  webkit_script_message_reply_return_value(pending->reply, value);
  g_object_unref(value);
  if (app.observer && !pending->command.empty()) app.observer->answered(pending->command);
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->context);
  delete pending;
  return G_SOURCE_REMOVE;
}

// The reply arrives on a thread of the app (or at once, for a request the
// app refuses unread).
void on_reply(void* data, const char* envelope, std::size_t size) {
  auto* pending = static_cast<PendingReply*>(data);
  pending->envelope.assign(envelope, size);
  // At the default priority: an idle one would wait behind every redraw and
  // resource load of a page that is still starting.
  g_idle_add_full(G_PRIORITY_DEFAULT, deliver, pending, nullptr);
}

// The name the page gave its command, when it gave one.
std::string command_of(JSCValue* value) {
  if (!jsc_value_is_object(value)) return {};
  JSCValue* command = jsc_value_object_get_property(value, "command");
  std::string name;
  if (jsc_value_is_string(command)) {
    char* text = jsc_value_to_string(command);
    name = text;
    g_free(text);
  }
  g_object_unref(command);
  return name;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  App& app = *static_cast<App*>(data);
  JSCContext* context = jsc_value_get_context(value);
  auto* pending = new PendingReply{&app,
                                   webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(context)),
                                   app.observer ? command_of(value) : std::string(),
                                   {}};
  char* text = jsc_value_to_json(value, 0);
  app.host.call(app.host.app, text, text ? std::strlen(text) : 0, on_reply, pending);
  g_free(text);
  return TRUE;
}

}  // namespace

void connect_script_bridge(App& app, WebKitUserContentManager* manager) {
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "zelm", nullptr);
  g_signal_connect(manager, "script-message-with-reply-received::zelm", G_CALLBACK(on_message), &app);
}

}  // namespace zelm::shell::window
