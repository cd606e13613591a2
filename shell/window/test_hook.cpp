// The test hook (ZELM_WINDOW_TEST_HOOK=1, off by default): lets the window
// tests drive the running app through standard input and output. The
// requests and the commands are described in window.hpp.

#include <jsc/jsc.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/window/app.hpp"

namespace zelm::shell::window {
namespace {

namespace json {
using Ordered = nlohmann::ordered_json;
using Value = nlohmann::json;
}  // namespace json

// Builds one reply line with "id" first and then the given key, replacing invalid UTF-8 rather
// than throwing on it, and flushes at once so the test reading the pipe sees each reply as soon as
// it is written.
void write_reply(const json::Ordered& id, const char* key, const json::Ordered& value) {
  json::Ordered line;
  line["id"] = id;
  line[key] = value;
  const std::string text = line.dump(-1, ' ', false, json::Ordered::error_handler_t::replace) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Carries the request's id through the asynchronous script call; on_eval_done deletes it once the
// reply is written.
struct EvalCall {
  json::Ordered id;
};

// A failed call answers "error" with the error's message when there is one. A result of undefined
// has no JSON form, so it is answered as null instead of being converted.
void on_eval_done(GObject* view, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<EvalCall*>(data);
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (!value) {
    write_reply(call->id, "error", std::string(error ? error->message : "evaluation failed"));
    if (error) g_error_free(error);
  } else {
    char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    write_reply(call->id, "ok", text ? json::Ordered::parse(text) : json::Ordered(nullptr));
    g_free(text);
    g_object_unref(value);
  }
  delete call;
}

// Every request gets exactly one reply line. The eval command writes its reply later, from
// on_eval_done, and every other branch writes it before returning. An unknown command gets an
// "error" reply that names it.
void handle(App& app, const json::Value& request) {
  // The request was parsed as unordered JSON and replies use ordered JSON, so the id is carried
  // across by dumping and reparsing it. An absent id is echoed as null.
  const json::Ordered id = json::Ordered::parse(request.value("id", json::Value(nullptr)).dump());
  const std::string command = request.value("command", "");
  const json::Value args = request.value("args", json::Value::object());
  // The window is not made before a background start first shows it, or after a closed window is
  // let go, so every command that touches it checks first.
  const bool made = app.main_window != nullptr;
  if (command == "eval") {
    if (!made) return write_reply(id, "error", "the window is not made");
    const std::string body = args.value("body", "");
    // A length of -1 means the body is NUL-terminated. The body runs as an async function, so the
    // test's script may use await and return.
    webkit_web_view_call_async_javascript_function(app.view, body.c_str(), -1, nullptr, nullptr, nullptr,
                                                   nullptr, on_eval_done, new EvalCall{id});
  } else if (command == "window") {
    json::Ordered window = {{"made", made},
                            {"madeCount", app.windows_made},
                            {"visible", main_window_visible(app)},
                            {"tray", app.tray_kind}};
    if (made) {
      int width = 0, height = 0;
      gtk_window_get_size(GTK_WINDOW(app.main_window), &width, &height);
      window["label"] = gtk_widget_get_name(app.main_window);
      window["title"] = gtk_window_get_title(GTK_WINDOW(app.main_window));
      window["width"] = width;
      window["height"] = height;
    }
    write_reply(id, "ok", window);
  } else if (command == "resize") {
    // Missing sizes default to 1 by 1. GTK applies the resize later and may refuse sizes below the
    // window's minimum, so the test polls "window" to see the size it actually took.
    if (made) gtk_window_resize(GTK_WINDOW(app.main_window), args.value("width", 1), args.value("height", 1));
    write_reply(id, "ok", nullptr);
  } else if (command == "screenshot") {
    // What the X server shows, as the owner would see it.
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot =
        gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    GError* error = nullptr;
    const std::string path = args.value("path", "");
    // Both a failed grab (no pixbuf) and a failed save answer "error". The save's own message is
    // used when it gave one.
    if (shot && gdk_pixbuf_save(shot, path.c_str(), "png", &error, nullptr)) {
      write_reply(id, "ok", nullptr);
    } else {
      write_reply(id, "error", std::string(error ? error->message : "cannot read the screen"));
    }
    if (error) g_error_free(error);
    if (shot) g_object_unref(shot);
  } else if (command == "menu") {
    handle_menu_event(app, args.value("item", ""));
    write_reply(id, "ok", nullptr);
  } else if (command == "close") {
    if (made) gtk_window_close(GTK_WINDOW(app.main_window));
    write_reply(id, "ok", nullptr);
  } else if (command == "releaseAfter") {
    // Without "ms", the wait goes back to the built-in release_after_ms.
    app.release_after_ms = args.value("ms", window::release_after_ms);
    write_reply(id, "ok", nullptr);
  } else if (command == "calls") {
    write_reply(id, "ok", json::Ordered(app.calls));
  } else if (command == "firstAnswers") {
    write_reply(id, "ok", json::Ordered(app.first_answer_us));
  } else if (command == "notifications") {
    json::Ordered list = json::Ordered::array();
    for (const auto& n : app.notifications) list.push_back({{"summary", n.summary}, {"body", n.body}});
    write_reply(id, "ok", list);
  } else {
    write_reply(id, "error", "unknown test hook command `" + command + "`");
  }
}

// Runs on the GTK thread whenever standard input becomes readable or is hung up, so each command
// runs between the window's own events.
gboolean on_input(GIOChannel* channel, GIOCondition, gpointer data) {
  App& app = *static_cast<App*>(data);
  // Several lines may arrive at once; the channel buffers all but the first.
  do {
    gchar* line = nullptr;
    gsize length = 0;
    const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
    if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
      // The test that drives us is done: quit as the tray's Quit does.
      handle_menu_event(app, "quit");
      return G_SOURCE_REMOVE;
    }
    // A read that returns no line goes straight to the loop's test. That test ends the loop unless
    // more input is already buffered.
    if (!line) continue;
    // The line is parsed without exceptions, so malformed text becomes a discarded value. It is
    // not an object, so it is answered "invalid request" with a null id.
    const json::Value request = json::Value::parse(std::string_view(line, length), nullptr, false);
    g_free(line);
    if (request.is_object()) {
      handle(app, request);
    } else {
      write_reply(nullptr, "error", "invalid request");
    }
  } while (g_io_channel_get_buffer_condition(channel) & G_IO_IN);
  return G_SOURCE_CONTINUE;
}

}  // namespace

// Only the exact value "1" turns the hook on. Any other value, or none, leaves standard input
// unread.
void start_test_hook(App& app) {
  const char* enabled = std::getenv("ZELM_WINDOW_TEST_HOOK");
  if (!enabled || std::string_view(enabled) != "1") return;
  GIOChannel* channel = g_io_channel_unix_new(0);
  // G_IO_HUP is watched as well, so the closing of standard input also wakes on_input, whose read
  // then reports the end of input.
  g_io_add_watch(channel, GIOCondition(G_IO_IN | G_IO_HUP), on_input, &app);
  // The watch keeps its own reference to the channel, so dropping this one leaves the channel open
  // for as long as the watch lives.
  g_io_channel_unref(channel);
}

}  // namespace zelm::shell::window
