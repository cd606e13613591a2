// Desktop notifications (libnotify) and the watch that raises one when the
// current worker gives up while the window is hidden.

#include <libnotify/notify.h>

#include <cstdio>
#include <optional>
#include <string>

#include "shell/window/app.hpp"
#include "supervisor/supervisor.hpp"

namespace zelm::shell::window {
namespace {

void on_clicked(NotifyNotification*, char*, gpointer data) { show_main_window(*static_cast<App*>(data)); }

struct WorkerWatch {
  App* app;
  // The supervisor whose ERROR state has been dealt with, until it leaves it.
  std::optional<std::string> error_seen;
};

gboolean check_worker(gpointer data) {
  auto& watch = *static_cast<WorkerWatch*>(data);
  ++watch.app->watch_ticks;
  const auto current = supervisor_for(watch.app->state, std::nullopt);
  if (!current) return G_SOURCE_CONTINUE;
  const supervisor::ControlStatus status = current->control_status();
  if (status.state != supervisor::State::error) {
    if (watch.error_seen == status.id) watch.error_seen.reset();
    return G_SOURCE_CONTINUE;
  }
  if (watch.error_seen == status.id) return G_SOURCE_CONTINUE;
  watch.error_seen = status.id;
  // A visible window shows the state itself.
  if (main_window_visible(*watch.app)) return G_SOURCE_CONTINUE;
  notify(*watch.app, "The worker stopped",
         "It gave up after repeated failures: " + status.last_error.value_or("no reason was recorded") + ".");
  return G_SOURCE_CONTINUE;
}

}  // namespace

void notify(App& app, std::string summary, std::string body) {
  app.notifications.push_back({summary, body});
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

void watch_worker(App& app) {
  // Reading the supervisor's state takes its lock for a few fields only.
  g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, 2, check_worker, new WorkerWatch{&app, std::nullopt},
                             [](gpointer p) { delete static_cast<WorkerWatch*>(p); });
}

}  // namespace zelm::shell::window
