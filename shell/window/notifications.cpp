// Desktop notifications (libnotify), among them the ones the workers' changes
// raise while the window is hidden.

#include <libnotify/notify.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "shell/window/app.hpp"

namespace zelm::shell::window {
namespace {

void on_clicked(NotifyNotification*, char*, gpointer data) { show_main_window(*static_cast<App*>(data)); }

}  // namespace

void notify(App& app, std::string summary, std::string body) {
  if (app.observer) app.observer->notified(summary, body);
  if (!notify_is_initted() && !notify_init(product_name)) {
    std::fprintf(stderr, "[zelm] cannot show a notification: no notification service\n");
    return;
  }
  NotifyNotification* n = notify_notification_new(summary.c_str(), body.c_str(), icon_name);
  notify_notification_set_app_name(n, product_name);
  notify_notification_add_action(n, "default", "Show", on_clicked, &app, nullptr);
  // The notification lives until the server closes it, so its click works.
  g_signal_connect(n, "closed", G_CALLBACK(g_object_unref), nullptr);
  GError* error = nullptr;
  if (!notify_notification_show(n, &error)) {
    std::fprintf(stderr, "[zelm] cannot show a notification: %s\n", error ? error->message : "unknown error");
    if (error) g_error_free(error);
    g_object_unref(n);
  }
}

void worker_changed(App& app, const WorkerChange& change) {
  // A visible window shows the state itself.
  if (main_window_visible(app)) return;
  if (change.revoked) {
    notify(app, "This computer was revoked",
           "The worker removed this computer from the network and its credentials were deleted.");
  } else if (std::string_view(change.state) == "ERROR") {
    notify(app, "The worker stopped",
           std::string("It gave up after repeated failures: ") +
               (change.last_error ? change.last_error : "no reason was recorded") + ".");
  }
}

}  // namespace zelm::shell::window
