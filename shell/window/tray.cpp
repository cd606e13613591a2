// The tray icon: identifier "ravilo-worker", tooltip "ZELM Worker", the items
// Show, Pause, Resume and Quit. Desktops with a StatusNotifier host get a
// StatusNotifierItem; others an X tray icon, on which a left click shows the
// window and a right click opens the menu.

#include <libayatana-appindicator/app-indicator.h>

#include <array>
#include <utility>

#include "shell/window/app.hpp"

namespace zelm::shell::window {
namespace {

// Each pair is the id passed to handle_menu_event and the label shown, in menu order. The ids are
// string literals, so they can be attached to items without copying or freeing them.
constexpr std::array<std::pair<const char*, const char*>, 4> menu_items = {{
    {"show", "Show"},
    {"pause", "Pause"},
    {"resume", "Resume"},
    {"quit", "Quit"},
}};

// Reads back the id that build_menu attached. An item without one sends the empty string.
void on_item(GtkMenuItem* item, gpointer data) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "zelm-item"));
  handle_menu_event(*static_cast<App*>(data), id ? id : "");
}

// One menu serves whichever tray build_tray picks. It is shown up front so its items are ready
// when the indicator or the popup displays it.
GtkWidget* build_menu(App& app) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& [id, text] : menu_items) {
    GtkWidget* item = gtk_menu_item_new_with_label(text);
    g_object_set_data(G_OBJECT(item), "zelm-item", const_cast<char*>(id));
    g_signal_connect(item, "activate", G_CALLBACK(on_item), &app);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  return menu;
}

// Whether the session bus has a StatusNotifier host to show our item.
bool has_status_notifier_host() {
  // A missing bus, a failed call or no answer within 1000 ms all count as no host, which leads to
  // the X tray icon.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      1000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned;
}

// GtkStatusIcon and gtk_menu_popup are deprecated in GTK 3, so their warnings are silenced from
// here to the matching end macro.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
void on_status_icon_activate(GtkStatusIcon*, gpointer data) { show_main_window(*static_cast<App*>(data)); }

// The button and event time from the right click are passed on so the menu pops up for the event
// that asked for it.
void on_status_icon_menu(GtkStatusIcon* icon, guint button, guint time, gpointer menu) {
  gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
}

void build_status_icon(App& app, GtkWidget* menu) {
  GtkStatusIcon* icon = gtk_status_icon_new_from_icon_name(icon_name);
  gtk_status_icon_set_name(icon, "ravilo-worker");
  gtk_status_icon_set_title(icon, product_name);
  gtk_status_icon_set_tooltip_text(icon, product_name);
  g_signal_connect(icon, "activate", G_CALLBACK(on_status_icon_activate), &app);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(on_status_icon_menu), menu);
}
G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

// The tray kind is chosen once, at start. tray_kind records the choice for the test hook's
// "window" command.
void build_tray(App& app) {
  GtkWidget* menu = build_menu(app);
  if (has_status_notifier_host()) {
    AppIndicator* indicator =
        app_indicator_new("ravilo-worker", icon_name, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    // Points the indicator at the host's icon folder so icon_name can be found there.
    app_indicator_set_icon_theme_path(indicator, app.host.icon_folder);
    app_indicator_set_title(indicator, product_name);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    app.tray_kind = "appindicator";
  } else {
    build_status_icon(app, menu);
    app.tray_kind = "status-icon";
  }
}

}  // namespace zelm::shell::window
