// The window module the window tests and benchmarks run in place of the
// app's (the build lays it out with a copy of the app, see
// shell/window/CMakeLists.txt): the same window code, run with a probe that
// lets them drive the running app through standard input and output.
//
// The probe reads one JSON request per line on standard input and answers on
// standard output in the stdio transport's shape ({"id","command","args"} in,
// {"id","ok"} or {"id","error"} out). Commands:
//   "eval" {"body"}          runs an async function body in the page and
//                            answers its JSON result
//   "window"                 whether the window is made ("made"), and the
//                            tray kind, how often the window was made
//                            ("madeCount"); once made, its label, title,
//                            visibility, size
//   "resize" {"width","height"}  asks for a window size
//   "screenshot" {"path"}    saves the whole screen as a PNG file
//   "menu" {"item"}          performs a tray action
//   "close"                  closes the window as its close button does
//   "releaseAfter" {"ms"}    how long a closed window keeps its web view
//   "calls"                  how many bridge calls the page made per command
//   "firstAnswers"           when each command was first answered
//                            (monotonic clock, microseconds)
//   "notifications"          the notifications asked for so far, shown or not
// The end of standard input quits the app as the tray's Quit does.

#include <jsc/jsc.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/window/app.hpp"

namespace zelm::shell::window {
namespace {

namespace json {
using Ordered = nlohmann::ordered_json;
using Value = nlohmann::json;
}  // namespace json

void write_reply(const json::Ordered& id, const char* key, const json::Ordered& value) {
  json::Ordered line;
  line["id"] = id;
  line[key] = value;
  const std::string text = line.dump(-1, ' ', false, json::Ordered::error_handler_t::replace) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

struct EvalCall {
  json::Ordered id;
};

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

struct Notification {
  std::string summary;
  std::string body;
};

class Probe final : public Observer {
 public:
  ~Probe() override {
    if (watch_) g_source_remove(watch_);
  }

  void started(App& app) override {
    app_ = &app;
    GIOChannel* channel = g_io_channel_unix_new(0);
    watch_ = g_io_add_watch(channel, GIOCondition(G_IO_IN | G_IO_HUP), on_input, this);
    g_io_channel_unref(channel);
  }
  void window_made() override { ++windows_made_; }
  void answered(const std::string& command) override {
    ++calls_[command];
    first_answer_us_.try_emplace(command, g_get_monotonic_time());
  }
  void notified(const std::string& summary, const std::string& body) override {
    notifications_.push_back({summary, body});
  }

 private:
  static gboolean on_input(GIOChannel* channel, GIOCondition, gpointer data);
  void handle(const json::Value& request);

  App* app_ = nullptr;
  guint watch_ = 0;
  int windows_made_ = 0;
  // Answered calls per command, and when each command was first answered.
  std::map<std::string, int> calls_;
  std::map<std::string, std::int64_t> first_answer_us_;
  std::vector<Notification> notifications_;
};

void Probe::handle(const json::Value& request) {
  App& app = *app_;
  const json::Ordered id = json::Ordered::parse(request.value("id", json::Value(nullptr)).dump());
  const std::string command = request.value("command", "");
  const json::Value args = request.value("args", json::Value::object());
  const bool made = app.main_window != nullptr;
  if (command == "eval") {
    if (!made) return write_reply(id, "error", "the window is not made");
    const std::string body = args.value("body", "");
    webkit_web_view_call_async_javascript_function(app.view, body.c_str(), -1, nullptr, nullptr, nullptr,
                                                   nullptr, on_eval_done, new EvalCall{id});
  } else if (command == "window") {
    json::Ordered window = {{"made", made},
                            {"madeCount", windows_made_},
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
    if (made) gtk_window_resize(GTK_WINDOW(app.main_window), args.value("width", 1), args.value("height", 1));
    write_reply(id, "ok", nullptr);
  } else if (command == "screenshot") {
    // What the X server shows, as the owner would see it.
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot =
        gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    GError* error = nullptr;
    const std::string path = args.value("path", "");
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
    app.release_after_ms = args.value("ms", window::release_after_ms);
    write_reply(id, "ok", nullptr);
  } else if (command == "calls") {
    write_reply(id, "ok", json::Ordered(calls_));
  } else if (command == "firstAnswers") {
    write_reply(id, "ok", json::Ordered(first_answer_us_));
  } else if (command == "notifications") {
    json::Ordered list = json::Ordered::array();
    for (const auto& n : notifications_) list.push_back({{"summary", n.summary}, {"body", n.body}});
    write_reply(id, "ok", list);
  } else {
    write_reply(id, "error", "unknown probe command `" + command + "`");
  }
}

gboolean Probe::on_input(GIOChannel* channel, GIOCondition, gpointer data) {
  Probe& probe = *static_cast<Probe*>(data);
  // Several lines may arrive at once; the channel buffers all but the first.
  do {
    gchar* line = nullptr;
    gsize length = 0;
    const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
    if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
      // The test that drives us is done: quit as the tray's Quit does.
      probe.watch_ = 0;
      handle_menu_event(*probe.app_, "quit");
      return G_SOURCE_REMOVE;
    }
    if (!line) continue;
    const json::Value request = json::Value::parse(std::string_view(line, length), nullptr, false);
    g_free(line);
    if (request.is_object()) {
      probe.handle(request);
    } else {
      write_reply(nullptr, "error", "invalid request");
    }
  } while (g_io_channel_get_buffer_condition(channel) & G_IO_IN);
  return G_SOURCE_CONTINUE;
}

int run_probed(const Host& host) {
  Probe probe;
  return run_observed(host, &probe);
}

}  // namespace
}  // namespace zelm::shell::window

// The entry point the app looks for, as in the app's own module.
extern "C" __attribute__((visibility("default"))) const zelm::shell::window::Module* zelm_window_module() {
  using namespace zelm::shell::window;
  static const Module table = {.abi = module_abi, .open_display = &open_display, .run = &run_probed};
  return &table;
}
