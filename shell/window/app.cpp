#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>

#include "shell/window/app.hpp"

namespace zelm::shell::window {
namespace {

constexpr const char* page_origin = "zelm://app/";
// The page loads only its own script and style sheet, and talks to
// the core only through the message handler.
constexpr const char* content_security_policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self' data: blob:; "
    "connect-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

void finish_not_found(WebKitURISchemeRequest* request, const char* text) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Answers a request with one page file the app handed over.
void finish_with_file(gpointer data, const char* bytes, std::size_t size, const char* content_type) {
  auto* request = static_cast<WebKitURISchemeRequest*>(data);
  GBytes* body = g_bytes_new(bytes, size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(body));
  const std::string_view type = content_type;
  webkit_uri_scheme_response_set_content_type(response, std::string(type.substr(0, type.find(';'))).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", content_security_policy);
  soup_message_headers_append(headers, "Content-Type", content_type);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

// Serves the embedded page files, decompressed by the app.
void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  const Host& host = static_cast<App*>(data)->host;
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!path || !host.page_file(host.app, path, finish_with_file, request))
    finish_not_found(request, "not found");
}

// The web view shows our page and nothing else: other addresses are never
// opened, and object addresses the page offers are saved as downloads.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    return FALSE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view target = uri ? uri : "";
  if (target.starts_with("blob:") || target.starts_with("data:")) {
    webkit_policy_decision_download(decision);
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && target.starts_with(page_origin)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// Lets the window, its web view and their web context go; the web
// processes end with them.
void release_window(App& app) {
  if (app.release_source) g_source_remove(app.release_source);
  app.release_source = 0;
  if (!app.main_window) return;
  gtk_widget_destroy(app.main_window);
  app.main_window = nullptr;
  app.view = nullptr;
  g_clear_object(&app.context);
}

gboolean release_when_due(gpointer data) {
  auto& app = *static_cast<App*>(data);
  app.release_source = 0;
  release_window(app);
  return G_SOURCE_REMOVE;
}

gboolean hide_on_close(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto& app = *static_cast<App*>(data);
  gtk_widget_hide(widget);
  if (app.release_source) g_source_remove(app.release_source);
  app.release_source = g_timeout_add(app.release_after_ms, release_when_due, &app);
  return TRUE;
}

WebKitWebView* build_web_view(App& app) {
  // A context of the window's own, so that its processes end when it goes.
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, "zelm", serve_page, &app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "zelm");
  handle_downloads(app, context);
  app.context = context;

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  connect_script_bridge(app, manager);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager, nullptr));
  g_object_unref(manager);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // One plain page of forms and text: drawn by the CPU it paints sooner (no GPU shaders to build first) and
  // its web process holds less memory.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  return view;
}

void build_main_window(App& app) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window, "main");
  gtk_window_set_role(GTK_WINDOW(window), "main");
  gtk_window_set_title(GTK_WINDOW(window), product_name);
  gtk_window_set_default_size(GTK_WINDOW(window), 960, 680);
  GdkGeometry hints{};
  hints.min_width = 720;
  hints.min_height = 480;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  g_signal_connect(window, "delete-event", G_CALLBACK(hide_on_close), &app);

  app.view = build_web_view(app);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(app.view));
  webkit_web_view_load_uri(app.view, (std::string(page_origin) + "index.html").c_str());
  gtk_widget_show(GTK_WIDGET(app.view));
  app.main_window = window;
  if (app.observer) app.observer->window_made();
}

// Icons come from the hicolor theme; a build tree keeps them in share/icons
// beside bin/, as an installation does.
void add_icon_search_path(const App& app) {
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), app.host.icon_folder);
  gtk_window_set_default_icon_name(icon_name);
}

gboolean quit_loop(gpointer data) {
  auto& app = *static_cast<App*>(data);
  g_main_loop_quit(app.loop);
  return G_SOURCE_REMOVE;
}

gboolean show_window(gpointer data) {
  show_main_window(*static_cast<App*>(data));
  return G_SOURCE_REMOVE;
}

// What the app tells on its own threads is handed to this one.
void on_show_request(void* data) { g_idle_add(show_window, data); }

struct ChangeCall {
  App* app;
  std::string worker;
  std::string state;
  std::optional<std::string> last_error;
  bool revoked;
};

void on_worker_changed(void* data, const WorkerChange& change) {
  auto* call = new ChangeCall{
      static_cast<App*>(data), change.worker, change.state,
      change.last_error ? std::optional<std::string>(change.last_error) : std::nullopt, change.revoked};
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) {
        const auto& c = *static_cast<ChangeCall*>(p);
        worker_changed(*c.app, {.worker = c.worker.c_str(),
                                .state = c.state.c_str(),
                                .last_error = c.last_error ? c.last_error->c_str() : nullptr,
                                .revoked = c.revoked});
        return G_SOURCE_REMOVE;
      },
      call, [](gpointer p) { delete static_cast<ChangeCall*>(p); });
}

}  // namespace

bool open_display() {
  // Nothing in the window draws with GL (see build_web_view), so GDK need not load the GL driver when it
  // opens the display: a process that lives in the tray all day would carry it for nothing. An owner's own
  // setting stands.
  g_setenv("GDK_GL", "disable", FALSE);
  g_set_prgname("ravilo-worker-ui");
  g_set_application_name(product_name);
  return gtk_init_check(nullptr, nullptr);
}

bool main_window_visible(const App& app) {
  return app.main_window && gtk_widget_get_visible(app.main_window);
}

void show_main_window(App& app) {
  if (app.release_source) g_source_remove(app.release_source);
  app.release_source = 0;
  if (!app.main_window) build_main_window(app);
  gtk_widget_show(app.main_window);
  gtk_window_deiconify(GTK_WINDOW(app.main_window));
  gtk_window_present(GTK_WINDOW(app.main_window));
}

void handle_menu_event(App& app, std::string_view item) {
  if (item == "show") {
    show_main_window(app);
  } else if (item == "pause") {
    app.host.pause(app.host.app);
  } else if (item == "resume") {
    app.host.resume(app.host.app);
  } else if (item == "quit") {
    if (app.quitting) return;
    app.quitting = true;
    // Quitting is not the owner's Stop: the workers are stopped on the way
    // out and the owner's intent is carried on at the next start.
    g_idle_add(quit_loop, &app);
  }
}

int run(const Host& host) { return run_observed(host, nullptr); }

int run_observed(const Host& host, Observer* observer) {
  App app(host, observer);
  app.loop = g_main_loop_new(nullptr, FALSE);
  if (!host.background) show_main_window(app);
  // The icons and the tray follow once the loop runs: the web process that
  // loads the page starts only then, and it takes longest.
  g_idle_add(
      [](gpointer data) {
        auto& app = *static_cast<App*>(data);
        add_icon_search_path(app);
        build_tray(app);
        return G_SOURCE_REMOVE;
      },
      &app);
  if (observer) observer->started(app);

  // Every way out leaves the loop, then finishes. The exit signals arrive as
  // the stop request; the show requests and the workers' changes on the
  // app's threads, so they only queue work for this one.
  g_unix_fd_add(
      host.stop_fd, G_IO_IN, [](int, GIOCondition, gpointer data) { return quit_loop(data); }, &app);
  host.listen(host.app, {.context = &app, .show = on_show_request, .worker_changed = on_worker_changed});
  g_signal_connect_swapped(gdk_display_get_default(), "closed", G_CALLBACK(g_main_loop_quit), app.loop);

  g_main_loop_run(app.loop);

  // The window goes at once, before the workers are stopped.
  if (app.main_window) gtk_widget_hide(app.main_window);
  gdk_display_flush(gdk_display_get_default());
  host.finish(host.app);
  release_window(app);
  g_main_loop_unref(app.loop);
  return 0;
}

}  // namespace zelm::shell::window
