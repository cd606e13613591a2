#pragma once

// For the window tests: a notification server on the test's session bus
// that records what the app shows and can click a notification.

#include <gio/gio.h>

#include <cstdint>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zelm::testing {

class NotificationServer {
 public:
  // One recorded Notify call; id is its 1-based place in the list, not the replaces id the caller
  // sent.
  struct Shown {
    std::uint32_t id;
    std::string app_name;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
  };

  explicit NotificationServer(const std::string& bus_address) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<void> ready;
    auto started = ready.get_future();
    // ready is captured by reference, which holds because the constructor waits on started before
    // ready goes out of scope.
    thread_ = std::thread([this, bus_address, &ready] {
      g_main_context_push_thread_default(context_);
      bus_ = g_dbus_connection_new_for_address_sync(
          bus_address.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
      // Static so that it outlives the registration, which keeps a pointer to it.
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", node->interfaces[0], &vtable,
                                        this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      // The reply is dropped: a refused name request does not stop the constructor, and only a
      // missing connection does.
      GVariant* owned = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (owned) g_variant_unref(owned);
      // Set even when connecting failed, so the constructor never blocks and can then check bus_.
      ready.set_value();
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    started.wait();
    if (!bus_) throw std::runtime_error("cannot reach the session bus");
  }

  ~NotificationServer() {
    // Quitting is queued on the loop's own context so it runs on the server thread; join then
    // waits until that thread has left g_main_loop_run.
    g_main_context_invoke(
        context_,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // Returns a copy under the lock, because on_call appends from the server thread.
  std::vector<Shown> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

  // The owner clicks the notification's body.
  void click(std::uint32_t id) {
    // Sent with no destination, so it reaches every listener on the bus; the id should be one
    // returned by Notify.
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", id, "default"), nullptr);
  }

 private:
  static constexpr const char* introspection =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
      "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
      "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
      "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
      "</interface></node>";

  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<NotificationServer*>(data);
    const std::string name = method;
    if (name == "Notify") {
      const char *app_name, *icon, *summary, *body;
      guint32 replaces;
      GVariantIter* actions;
      GVariant* hints;
      gint32 timeout;
      // The strings are borrowed from parameters, while the actions iterator and hints come back
      // as new references that are freed below; replaces, icon and timeout are read only to match
      // the signature.
      g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app_name, &replaces, &icon, &summary, &body,
                    &actions, &hints, &timeout);
      Shown shown{0, app_name, summary, body, {}};
      const char* action;
      while (g_variant_iter_next(actions, "&s", &action)) shown.actions.push_back(action);
      g_variant_iter_free(actions);
      g_variant_unref(hints);
      {
        std::lock_guard lock(self->mutex_);
        // For example, the first Notify gets id 1 and the second gets id 2, so an id is also its
        // place in shown().
        shown.id = static_cast<std::uint32_t>(self->shown_.size() + 1);
        self->shown_.push_back(shown);
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", shown.id));
    } else if (name == "GetCapabilities") {
      const char* caps[] = {"actions", "body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "zelm", "1", "1.2"));
    } else {
      // CloseNotification and any other method get an empty reply and are not recorded.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Shown> shown_;
};

}  // namespace zelm::testing
