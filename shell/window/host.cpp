#include "shell/window/host.hpp"

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "json/json.hpp"
#include "platform/sys.hpp"
#include "shell/bridge.hpp"
#include "shell/commands.hpp"
#include "shell/ctl/ctl.hpp"
#include "shell/envelope.hpp"
#include "shell/page/page_files.hpp"
#include "status/lifecycle.hpp"

namespace zelm::shell::window {
namespace {

// The module's listener while it listens. The instance's thread, which
// brings the show requests, may outlive the run: it holds this, never the
// host.
struct Listening {
  std::mutex mutex;
  std::optional<Listener> listener;
};

// Everything the module's calls reach, for the length of one run.
struct WindowHost {
  AppState& state;
  lifecycle::Instance* instance;
  std::unique_ptr<Bridge> bridge;
  std::string icon_folder;
  std::shared_ptr<Listening> listening = std::make_shared<Listening>();
};

WindowHost& host_of(void* app) { return *static_cast<WindowHost*>(app); }

std::string icon_folder() {
  auto executable = platform::sys::own_executable_path();
  if (!executable) return "/usr/share/icons";
  return (executable->parent_path().parent_path() / "share" / "icons").string();
}

void answer(ReplyFn reply, void* context, const json::Ordered& envelope) {
  const std::string text = envelope.dump(-1, ' ', false, json::Ordered::error_handler_t::replace);
  reply(context, text.data(), text.size());
}

void call(void* app, const char* request, std::size_t size, ReplyFn reply, void* context) {
  if (!request) return answer(reply, context, {{"error", "invalid request: expected a JSON object"}});
  auto parsed = json::parse_strict(std::string_view(request, size));
  if (!parsed) return answer(reply, context, {{"error", "invalid request: " + parsed.error().message}});
  auto decoded = decode_call(*parsed);
  if (!decoded) return answer(reply, context, {{"error", decoded.error()}});
  host_of(app).bridge->submit(std::move(decoded->command), std::move(decoded->args),
                              [reply, context](CommandResult result) {
                                const Reply r = reply_of(std::move(result));
                                answer(reply, context, json::Ordered{{r.key, r.value}});
                              });
}

bool page_file(void*, const char* path, PageFileFn take, void* context) {
  const page::PageFile* file = path ? page::find_page_file(path) : nullptr;
  if (!file) return false;
  auto bytes = page::decompress(*file);
  if (!bytes) {
    std::fprintf(stderr, "[zelm] cannot serve %s to the window: %s\n", path, bytes.error().c_str());
    return false;
  }
  take(context, bytes->data(), bytes->size(), std::string(file->content_type).c_str());
  return true;
}

// The tray's actions go through the command lane, as the page's own calls
// do: a worker that takes its whole grace period to stop never freezes the
// window or the tray, and the actions keep their order with the page's.
void pause(void* app) {
  host_of(app).bridge->submit("pauseSidecar", nullptr, [](CommandResult) {});
}

void resume(void* app) {
  host_of(app).bridge->submit("resumeSidecar", nullptr, [](CommandResult) {});
}

void listen(void* app, const Listener& listener) {
  WindowHost& host = host_of(app);
  {
    std::lock_guard lock(host.listening->mutex);
    host.listening->listener = listener;
  }
  host.state.worker_changes.subscribe([listener](const supervisor::Change& change) {
    // The module hears of the states entered and of revocations, not of every event answered.
    if (!change.entered && !change.revoked) return;
    const std::string state(status::lifecycle_name(change.state));
    listener.worker_changed(listener.context,
                            {.worker = change.id.c_str(),
                             .state = state.c_str(),
                             .last_error = change.last_error ? change.last_error->c_str() : nullptr,
                             .revoked = change.revoked});
  });
  if (!host.instance) return;
  auto listening = host.instance->listen(ctl::instance_requests(*host.bridge, [shared = host.listening] {
    std::lock_guard lock(shared->mutex);
    if (shared->listener) shared->listener->show(shared->listener->context);
  }));
  if (!listening) std::fprintf(stderr, "[zelm] %s\n", listening.error().c_str());
}

void finish(void* app) {
  WindowHost& host = host_of(app);
  host.state.worker_changes.subscribe({});
  // The instance's requests reach the bridge: they end before it does.
  if (host.instance) host.instance->stop_listening();
  {
    std::lock_guard lock(host.listening->mutex);
    host.listening->listener.reset();
  }
  // The workers are stopped before the bridge finishes its calls, so that a
  // chat in flight fails fast and is answered.
  stop_workers(host.state);
  host.bridge.reset();
}

}  // namespace

int run_window(const Module& module, AppState& state, lifecycle::Instance* instance,
               const lifecycle::StopRequest& stop, WindowOptions options) {
  WindowHost host{.state = state,
                  .instance = instance,
                  .bridge = std::make_unique<Bridge>(state, build_command_table()),
                  .icon_folder = icon_folder()};
  const Host table{.app = &host,
                   .background = options.background,
                   .stop_fd = stop.fd(),
                   .icon_folder = host.icon_folder.c_str(),
                   .call = &call,
                   .page_file = &page_file,
                   .pause = &pause,
                   .resume = &resume,
                   .listen = &listen,
                   .finish = &finish};
  const int status = module.run(table);
  // A module that returned without finishing still leaves no worker running.
  if (host.bridge) finish(&host);
  return status;
}

}  // namespace zelm::shell::window
