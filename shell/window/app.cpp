#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "platform/sys.hpp"
#include "shell/commands.hpp"
#include "shell/ctl/ctl.hpp"
#include "shell/lifecycle/exit_signals.hpp"
#include "shell/page/page_files.hpp"
#include "shell/window/app.hpp"
#include "shell/window/window.hpp"

namespace zelm::shell::window {
namespace {

constexpr const char* page_origin = "zelm://app/";
// The page loads only its own script, style sheet and fonts, and talks to
// the core only through the message handler.
constexpr const char* content_security_policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self' data: blob:; "
    "connect-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

void finish_not_found(WebKitURISchemeRequest* request, const char* text) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Serves the embedded page files, decompressed on the way out.
void serve_page(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const page::PageFile* file = path ? page::find_page_file(path) : nullptr;
  if (!file) return finish_not_found(request, "not found");
  auto bytes = page::decompress(*file);
  if (!bytes) return finish_not_found(request, bytes.error().c_str());

  auto* holder = new std::string(std::move(*bytes));
  GBytes* data = g_bytes_new_with_free_func(
      holder->data(), holder->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, holder);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(data));
  const std::string_view type = file->content_type;
  webkit_uri_scheme_response_set_content_type(response, std::string(type.substr(0, type.find(';'))).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", content_security_policy);
  soup_message_headers_append(headers, "Content-Type", std::string(type).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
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

gboolean hide_on_close(GtkWidget* widget, GdkEvent*, gpointer) {
  gtk_widget_hide(widget);
  return TRUE;
}

WebKitWebView* build_web_view(App& app) {
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, "zelm", serve_page, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "zelm");
  handle_downloads(app, context);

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
  g_signal_connect(window, "delete-event", G_CALLBACK(hide_on_close), nullptr);

  app.view = build_web_view(app);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(app.view));
  webkit_web_view_load_uri(app.view, (std::string(page_origin) + "index.html").c_str());
  app.main_window = window;
  // Started in the background, the window waits for the tray's Show or another start.
  gtk_widget_show(GTK_WIDGET(app.view));
  if (!app.state.start_hidden) gtk_widget_show(window);
}

// Icons come from the hicolor theme; a build tree keeps them in share/icons
// beside bin/, as an installation does.
void add_icon_search_path() {
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icon_folder().c_str());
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

}  // namespace

std::string icon_folder() {
  const auto exe = platform::sys::own_executable_path();
  if (!exe) return "/usr/share/icons";
  return (exe->parent_path() / ".." / "share" / "icons").string();
}

bool open_display() {
  g_set_prgname("ravilo-worker-ui");
  g_set_application_name(product_name);
  return gtk_init_check(nullptr, nullptr);
}

bool main_window_visible(const App& app) {
  return app.main_window && gtk_widget_get_visible(app.main_window);
}

void show_main_window(App& app) {
  if (!app.main_window) return;
  gtk_widget_show(app.main_window);
  gtk_window_deiconify(GTK_WINDOW(app.main_window));
  gtk_window_present(GTK_WINDOW(app.main_window));
}

void handle_menu_event(App& app, std::string_view item) {
  // The supervisor operations run on the bridge's command thread, as the
  // page's own calls do: a worker that takes its whole grace period to stop
  // never freezes the window or the tray.
  const auto discard = [](CommandResult) {};
  if (item == "show") {
    show_main_window(app);
  } else if (item == "pause") {
    app.bridge->submit("pauseSidecar", nullptr, discard);
  } else if (item == "resume") {
    app.bridge->submit("resumeSidecar", nullptr, discard);
  } else if (item == "quit") {
    if (app.quitting) return;
    app.quitting = true;
    // Quitting is not the owner's Stop: the workers are stopped on the way
    // out and the owner's intent is carried on at the next start.
    g_idle_add(quit_loop, &app);
  }
}

int run(AppState& state, lifecycle::Instance* instance, const lifecycle::StopRequest& stop) {
  App app(state, std::make_unique<Bridge>(state, build_command_table()));
  app.loop = g_main_loop_new(nullptr, FALSE);
  build_main_window(app);
  // The icons and the tray follow once the loop runs: the web process that
  // loads the page starts only then, and it takes longest.
  g_idle_add(
      [](gpointer data) {
        add_icon_search_path();
        build_tray(*static_cast<App*>(data));
        return G_SOURCE_REMOVE;
      },
      &app);
  watch_worker(app);
  start_test_hook(app);

  // Every way out leaves the loop and then runs the exit handler below. The
  // exit signals arrive as the stop request; the show requests on the
  // instance's own thread, so they only queue work for this one.
  g_unix_fd_add(
      stop.fd(), G_IO_IN, [](int, GIOCondition, gpointer data) { return quit_loop(data); }, &app);
  if (instance) {
    auto requests = ctl::instance_requests(*app.bridge, [&app] { g_idle_add(show_window, &app); });
    if (auto listening = instance->listen(std::move(requests)); !listening) {
      std::fprintf(stderr, "[zelm] %s\n", listening.error().c_str());
    }
  }
  g_signal_connect_swapped(gdk_display_get_default(), "closed", G_CALLBACK(g_main_loop_quit), app.loop);

  g_main_loop_run(app.loop);

  // The window goes at once; the workers are stopped before the bridge
  // finishes its calls, so that a chat in flight fails fast and is answered.
  gtk_widget_hide(app.main_window);
  gdk_display_flush(gdk_display_get_default());
  if (instance) instance->stop_listening();
  stop_workers(state);
  app.bridge.reset();
  gtk_widget_destroy(app.main_window);
  g_main_loop_unref(app.loop);
  return 0;
}

}  // namespace zelm::shell::window
