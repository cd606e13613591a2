#include "shell/http/server.hpp"

#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/socket.hpp"
#include "platform/thread.hpp"
#include "shell/envelope.hpp"
#include "shell/http/connection_guard.hpp"
#include "shell/http/request_check.hpp"
#include "shell/http/token.hpp"
#include "shell/page/page_files.hpp"

namespace zelm::shell::http {
namespace {

// Headers on every answer: nothing of ours is framed, sniffed, or sent on as
// a referrer, and the page loads only its own files.
constexpr std::pair<const char*, const char*> common_headers[] = {
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Content-Security-Policy",
     "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; frame-ancestors 'none'; "
     "base-uri 'none'; form-action 'none'"},
};

std::optional<std::string_view> header(MHD_Connection* connection, const char* name) {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// How many headers the request has under one name (the library answers a
// look-up with the first of them).
unsigned header_count(MHD_Connection* connection, const char* name) {
  struct Count {
    const char* name;
    unsigned count = 0;
  } count{name};
  MHD_get_connection_values(
      connection, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char*) {
        auto* c = static_cast<Count*>(cls);
        if (key != nullptr && ::strcasecmp(key, c->name) == 0) ++c->count;
        return MHD_YES;
      },
      &count);
  return count.count;
}

// What the server keeps for one request between the handler's calls.
struct RequestState {
  Decision decision;
  bool api = false;  // under /api/: refusals are answered as JSON
  std::string path;
  bool counted = false;  // a call that the bridge has taken
  std::string body = {};
  bool too_large = false;
  std::optional<json::Ordered> answer = {};  // a submitted call's envelope, set before it resumes
};

constexpr std::size_t connection_memory_bytes = 32 * 1024;
// The library's own hard limit sits well above the cap, so that connections
// named to close that it has not closed yet never make it refuse a
// newcomer; each connection takes two descriptors (the library's and ours),
// and a few hundred stay for the rest of the app.
constexpr std::size_t hard_limit_factor = 4;
constexpr std::uint64_t descriptors_kept = 256;

std::size_t hard_connection_limit(std::size_t cap) {
  const std::uint64_t wanted = hard_limit_factor * cap;
  const auto limit = platform::sys::raise_open_file_limit(2 * wanted + descriptors_kept);
  const std::uint64_t room = limit && *limit > descriptors_kept ? (*limit - descriptors_kept) / 2 : 0;
  return static_cast<std::size_t>(std::max<std::uint64_t>(cap + 1, std::min(wanted, room)));
}
// Refusals and the library's repeated lines are summed up at most this often.
constexpr auto report_interval = std::chrono::seconds(10);

using Clock = ConnectionGuard::Clock;

// The peer's address without its port, as bytes: the key of the per-address cap.
std::string address_key(const sockaddr* address) {
  if (address == nullptr) return {};
  if (address->sa_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
    return std::string(reinterpret_cast<const char*>(&in), sizeof in);
  }
  if (address->sa_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    return std::string(reinterpret_cast<const char*>(&in6), sizeof in6);
  }
  return {};
}

std::optional<ConnectionGuard::Id> connection_id(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  if (info == nullptr || info->socket_context == nullptr) return std::nullopt;
  return reinterpret_cast<std::uintptr_t>(info->socket_context);
}

MHD_Result queue(MHD_Connection* connection, unsigned status, MHD_Response* response) {
  for (const auto& [name, value] : common_headers) MHD_add_response_header(response, name, value);
  const MHD_Result result = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return result;
}

MHD_Result send_text(MHD_Connection* connection, unsigned status, std::string_view text,
                     const char* content_type = "text/plain; charset=utf-8") {
  std::string body(text);
  body.push_back('\n');
  MHD_Response* response = MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, "Content-Type", content_type);
  MHD_add_response_header(response, "Cache-Control", "no-store");
  return queue(connection, status, response);
}

// Whether a Content-Length (already checked by the server library) is at most
// the body cap.
bool within_cap(std::string_view length) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), value);
  return error == std::errc() && end == length.data() + length.size() && value <= max_body_bytes;
}

MHD_Result send_json(MHD_Connection* connection, unsigned status, const json::Ordered& value) {
  return send_text(connection, status, value.dump(-1, ' ', false, json::Ordered::error_handler_t::replace),
                   "application/json");
}

}  // namespace

struct Server::Impl {
  Bridge& bridge;
  ServerOptions options;
  MHD_Daemon* daemon = nullptr;
  std::atomic<std::uint16_t> port = 0;
  platform::sys::UniqueFd quiesced;  // the listening socket, ours again once quiesced
  std::atomic<bool> closing = false;

  std::mutex mutex;  // guards everything below
  std::condition_variable sent;
  std::size_t calls_open = 0;     // taken by the bridge, reply not yet sent
  std::size_t calls_waiting = 0;  // submitted, answer not yet back from the bridge
  ConnectionGuard guard;
  // Our own descriptor of each open connection's socket: shutting it down
  // closes the connection however far the library got with it, and it can
  // never name another socket while we hold it.
  std::map<ConnectionGuard::Id, platform::sys::UniqueFd> sockets;
  std::condition_variable watch;  // wakes the watcher: a new deadline or the end
  std::optional<Clock::time_point> watcher_wakes;
  bool stopping = false;
  std::optional<Clock::time_point> report_due;  // set while something waits to be reported
  struct Held {
    std::string line;
    std::size_t count = 0;
  };
  std::map<const char*, Held> held_lines;  // by the library's format: lines repeated this interval
  std::thread watcher;

  Impl(Bridge& b, ServerOptions o)
      : bridge(b),
        options(std::move(o)),
        guard({.connections = options.max_connections,
               .per_address = options.max_per_address,
               .request_time = options.request_time}) {}

  static MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                               const char* /*version*/, const char* upload_data, size_t* upload_data_size,
                               void** con_cls) {
    auto* self = static_cast<Impl*>(cls);
    try {
      return self->handle(connection, url, method, upload_data, upload_data_size, con_cls);
    } catch (...) {
      return MHD_NO;  // closes the connection
    }
  }

  static void on_completed(void* cls, MHD_Connection* connection, void** con_cls,
                           MHD_RequestTerminationCode) {
    auto* self = static_cast<Impl*>(cls);
    auto* state = static_cast<RequestState*>(*con_cls);
    std::lock_guard lock(self->mutex);
    // The next request has its own time from now on.
    if (const auto id = connection_id(connection)) self->guard.answered(*id, Clock::now());
    self->wake_watcher_for(self->guard.next_deadline());
    if (state == nullptr) return;
    if (state->counted) {
      --self->calls_open;
      self->sent.notify_all();
    }
    delete state;
    *con_cls = nullptr;
  }

  static void on_connection(void* cls, MHD_Connection* connection, void** socket_context,
                            MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    std::lock_guard lock(self->mutex);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      if (*socket_context == nullptr) return;
      const auto id = static_cast<ConnectionGuard::Id>(reinterpret_cast<std::uintptr_t>(*socket_context));
      self->guard.closed(id);
      self->sockets.erase(id);
      return;
    }
    const MHD_ConnectionInfo* fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    const MHD_ConnectionInfo* peer = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    auto own = platform::sys::duplicate(fd != nullptr ? fd->connect_fd : -1);
    if (!own) return;  // out of descriptors: the library's own time-out still ends it
    const auto now = Clock::now();
    auto opened = self->guard.opened(address_key(peer != nullptr ? peer->client_addr : nullptr), now);
    *socket_context = reinterpret_cast<void*>(static_cast<std::uintptr_t>(opened.id));
    self->sockets.emplace(opened.id, std::move(*own));
    self->shut(opened.close, now);
    self->wake_watcher_for(now + self->options.request_time);
  }

  // Closes the named connections; a summary of why is reported later.
  void shut(const std::vector<ConnectionGuard::Id>& ids, Clock::time_point now) {
    for (const auto id : ids)
      if (const auto it = sockets.find(id); it != sockets.end()) platform::sys::shut_down(it->second.get());
    if (!ids.empty() && !report_due) {
      report_due = now + report_interval;
      wake_watcher_for(report_due);
    }
  }

  void wake_watcher_for(std::optional<Clock::time_point> moment) {
    if (moment && (!watcher_wakes || *moment < *watcher_wakes)) watch.notify_one();
  }

  // Closes connections past their deadline and writes the summaries, each
  // at its time; one thread, waiting for the nearest of those times.
  void watch_connections() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      const auto now = Clock::now();
      shut(guard.overdue(now), now);
      if (report_due && *report_due <= now) report();
      watcher_wakes = guard.next_deadline();
      if (report_due && (!watcher_wakes || *report_due < *watcher_wakes)) watcher_wakes = report_due;
      if (watcher_wakes) {
        watch.wait_until(lock, *watcher_wakes);
      } else {
        watch.wait(lock);
      }
    }
  }

  // One line per kind of trouble for the interval just ended (or cut short
  // by the end), with its count.
  void report() {
    const auto began = *report_due - report_interval;
    report_due.reset();
    const long long seconds = std::chrono::ceil<std::chrono::seconds>(Clock::now() - began).count();
    const auto closed = guard.take_closed();
    if (closed.over_cap + closed.overdue > 0) {
      std::fprintf(
          stderr,
          "[zelm] http: closed %zu connections in the last %lld s: %zu to stay within %zu in all and "
          "%zu per address, %zu that sent no whole request within %lld ms\n",
          closed.over_cap + closed.overdue, seconds, closed.over_cap, options.max_connections,
          options.max_per_address, closed.overdue, static_cast<long long>(options.request_time.count()));
    }
    for (auto& [format, held] : held_lines)
      if (held.count > 0)
        std::fprintf(stderr, "[zelm] http: %s (%zu more times in the last %lld s)\n", held.line.c_str(),
                     held.count, seconds);
    held_lines.clear();
  }

  // The server library's own diagnostics go to standard error with our
  // prefix, each kind at most once per interval (a flood of refused
  // connections is one line and a count); a request line it quotes could
  // hold the token, so that is hidden.
  static void on_log(void* cls, const char* format, va_list args) {
    auto* self = static_cast<Impl*>(cls);
    char buffer[1024];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    std::string line(buffer);
    for (std::size_t at;
         !self->options.token.empty() && (at = line.find(self->options.token)) != std::string::npos;)
      line.replace(at, self->options.token.size(), "<token>");
    while (!line.empty() && line.back() == '\n') line.pop_back();
    std::lock_guard lock(self->mutex);
    auto [held, first] = self->held_lines.try_emplace(format);
    if (!first) {
      held->second.line = std::move(line);
      ++held->second.count;
      return;
    }
    std::fprintf(stderr, "[zelm] http: %s\n", line.c_str());
    if (!self->report_due) {
      self->report_due = Clock::now() + report_interval;
      self->wake_watcher_for(self->report_due);
    }
  }

  MHD_Result handle(MHD_Connection* connection, const char* url, const char* method, const char* upload_data,
                    size_t* upload_data_size, void** con_cls) {
    auto* state = static_cast<RequestState*>(*con_cls);
    if (state == nullptr) {
      // First call: the headers are in, the body (if any) not yet. The answer
      // waits for the whole request, so that the connection can be kept.
      RequestView view{
          .method = method,
          .path = url,
          .host = header(connection, MHD_HTTP_HEADER_HOST),
          .host_repeated = header_count(connection, MHD_HTTP_HEADER_HOST) > 1,
          .origin = header(connection, "Origin"),
          .content_type = header(connection, MHD_HTTP_HEADER_CONTENT_TYPE),
          .authorization = header(connection, MHD_HTTP_HEADER_AUTHORIZATION),
          .cookie = header(connection, MHD_HTTP_HEADER_COOKIE),
      };
      const Decision decision = check_request(view, options.token, port);
      if (decision.action == Action::invoke) {
        // A body announced beyond the cap is refused before it is sent.
        if (const auto length = header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
            length && !within_cap(*length))
          return send_json(connection, 413, json::Ordered{{"error", body_too_large_text()}});
      }
      *con_cls = new RequestState{.decision = decision, .api = view.path.starts_with("/api/"), .path = url};
      return MHD_YES;
    }
    if (state->answer) return send_json(connection, 200, *state->answer);  // resumed: the call was answered
    if (*upload_data_size > 0) {
      // Only a call keeps its body, and only up to the cap; the rest is read
      // and dropped, so memory stays bounded.
      if (state->decision.action == Action::invoke && !state->too_large &&
          state->body.size() + *upload_data_size <= max_body_bytes) {
        state->body.append(upload_data, *upload_data_size);
      } else {
        state->too_large = state->decision.action == Action::invoke;
        state->body.clear();
      }
      *upload_data_size = 0;
      return MHD_YES;
    }
    // The request is whole: from here on the time is ours, not the client's.
    if (const auto id = connection_id(connection)) {
      std::lock_guard lock(mutex);
      guard.request_complete(*id);
    }
    switch (state->decision.action) {
      case Action::reject:
        return state->api ? send_json(connection, state->decision.status,
                                      json::Ordered{{"error", state->decision.reason}})
                          : send_text(connection, state->decision.status, state->decision.reason);
      case Action::serve_page:
        return serve_page(connection, state->path);
      case Action::invoke:
        break;
    }
    if (state->too_large) return send_json(connection, 413, json::Ordered{{"error", body_too_large_text()}});
    if (closing) return send_json(connection, 503, json::Ordered{{"error", "the app is shutting down"}});
    return start_call(connection, *state);
  }

  static std::string body_too_large_text() {
    return "invalid request: longer than " + std::to_string(max_body_bytes) + " bytes";
  }

  MHD_Result serve_page(MHD_Connection* connection, std::string_view path) {
    const page::PageFile* file = page::find_page_file(path);
    if (file == nullptr) return send_text(connection, 404, not_found_text);
    MHD_Response* response = nullptr;
    const auto accept = header(connection, MHD_HTTP_HEADER_ACCEPT_ENCODING);
    const bool brotli = accept && accepts_brotli(*accept);
    if (brotli) {
      response = MHD_create_response_from_buffer(file->brotli.size(), const_cast<char*>(file->brotli.data()),
                                                 MHD_RESPMEM_PERSISTENT);
      if (response != nullptr) MHD_add_response_header(response, "Content-Encoding", "br");
    } else {
      auto bytes = page::decompress(*file);
      if (!bytes) {
        std::fprintf(stderr, "[zelm] http: cannot decompress %s: %s\n", std::string(file->path).c_str(),
                     bytes.error().c_str());
        return send_text(connection, 500, "The page file could not be read.");
      }
      response = MHD_create_response_from_buffer(bytes->size(), bytes->data(), MHD_RESPMEM_MUST_COPY);
    }
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, "Content-Type", std::string(file->content_type).c_str());
    MHD_add_response_header(response, "Vary", "Accept-Encoding");
    MHD_add_response_header(response, "Cache-Control",
                            file->immutable ? "private, max-age=31536000, immutable" : "no-store");
    return queue(connection, 200, response);
  }

  MHD_Result start_call(MHD_Connection* connection, RequestState& state) {
    auto request = json::parse_strict(state.body);
    state.body = std::string();
    if (!request)
      return send_json(connection, 400,
                       json::Ordered{{"error", "invalid request: " + request.error().message}});
    auto call = decode_call(*request);
    if (!call) return send_json(connection, 400, json::Ordered{{"error", call.error()}});
    state.counted = true;
    {
      std::lock_guard lock(mutex);
      ++calls_open;
    }
    // A read is answered right here; anything that may wait runs on the
    // bridge's threads while this connection is set aside, so the threads
    // that serve every connection never wait for a command.
    if (bridge.answers_at_once(call->command))
      return send_json(connection, 200,
                       envelope(bridge.call(std::move(call->command), std::move(call->args))));
    {
      std::lock_guard lock(mutex);
      ++calls_waiting;
    }
    MHD_suspend_connection(connection);
    bridge.submit(std::move(call->command), std::move(call->args),
                  [this, connection, &state](CommandResult result) {
                    state.answer = envelope(std::move(result));
                    MHD_resume_connection(connection);
                    std::lock_guard lock(mutex);
                    --calls_waiting;
                    sent.notify_all();
                  });
    return MHD_YES;
  }

  static json::Ordered envelope(CommandResult result) {
    const Reply reply = reply_of(std::move(result));
    json::Ordered out;
    out[reply.key] = reply.value;
    return out;
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  {
    // A call still with the bridge would resume a connection of a stopped
    // server: its answer is waited for first.
    std::unique_lock lock(impl_->mutex);
    impl_->sent.wait(lock, [this] { return impl_->calls_waiting == 0; });
  }
  if (impl_->daemon != nullptr) MHD_stop_daemon(impl_->daemon);
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    // What the last interval held back is said before the end.
    if (impl_->report_due) impl_->report();
    impl_->watch.notify_one();
  }
  if (impl_->watcher.joinable()) impl_->watcher.join();
}

std::expected<std::unique_ptr<Server>, std::string> Server::start(Bridge& bridge, ServerOptions options) {
  namespace sys = platform::sys;
  if (!is_token(options.token))
    return std::unexpected("the control panel token must be " + std::to_string(token_digits) +
                           " lower-case hexadecimal digits");
  auto impl = std::make_unique<Impl>(bridge, std::move(options));
  const std::string where = "127.0.0.1:" + std::to_string(impl->options.port);
  const auto failed = [&](const std::string& why) {
    return std::unexpected("cannot listen on " + where + ": " + why);
  };
  auto address = sys::resolve_numeric("127.0.0.1", std::to_string(impl->options.port));
  if (!address || !*address) return failed(address ? "no such address" : address.error());
  auto listening = sys::listen(**address, SOMAXCONN);
  if (!listening) return failed(listening.error().message());
  auto port = sys::local_port(listening->get());
  if (!port) return failed(port.error().message());
  impl->port = *port;

  Impl* raw = impl.get();
  auto watcher = platform::spawn_thread(
      "zelm-http-watch", [raw] { raw->watch_connections(); }, [] {});
  if (!watcher) return failed("cannot start a thread: " + watcher.error());
  impl->watcher = std::move(*watcher);
  const unsigned idle_seconds = static_cast<unsigned>(
      std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(impl->options.request_time).count()));
  // The library's threads poll every connection and never wait for a
  // command. It clears a connection's memory between requests, so its size is
  // paid on every call of a kept-alive connection; 32 KiB, the library's own
  // default, holds the request heads browsers send.
  // The library owns the listening socket from here on (and hands it back on
  // quiesce); should it fail to start, it is left to the process's end
  // rather than risk closing a number the library may have closed.
  const int listen_fd = listening->release();
  // The logger comes first, so that the library says nothing of its own;
  // a pool is named only for more than one polling thread.
  const unsigned pool = impl->options.threads > 1 ? impl->options.threads : 0;
  const MHD_OptionItem pool_option[] = {
      {pool > 1 ? MHD_OPTION_THREAD_POOL_SIZE : MHD_OPTION_END, pool, nullptr}, {MHD_OPTION_END, 0, nullptr}};
  impl->daemon = MHD_start_daemon(
      MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG, 0, nullptr, nullptr,
      &Impl::on_request, raw, MHD_OPTION_EXTERNAL_LOGGER, &Impl::on_log, raw, MHD_OPTION_LISTEN_SOCKET,
      listen_fd, MHD_OPTION_ARRAY, pool_option, MHD_OPTION_CONNECTION_TIMEOUT, idle_seconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, connection_memory_bytes, MHD_OPTION_CONNECTION_LIMIT,
      static_cast<unsigned>(hard_connection_limit(impl->options.max_connections)),
      MHD_OPTION_NOTIFY_CONNECTION, &Impl::on_connection, raw, MHD_OPTION_NOTIFY_COMPLETED,
      &Impl::on_completed, raw, MHD_OPTION_END);
  if (impl->daemon == nullptr) {
    std::lock_guard lock(impl->mutex);
    impl->stopping = true;
    impl->watch.notify_one();
  }
  if (impl->daemon == nullptr) {
    impl->watcher.join();
    return failed("the HTTP server library refused to start");
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const { return impl_->port; }

void Server::begin_close() {
  if (impl_->closing.exchange(true)) return;
  // No new connections from here on; the open ones are served until stop.
  const MHD_socket fd = MHD_quiesce_daemon(impl_->daemon);
  if (fd != MHD_INVALID_SOCKET) impl_->quiesced = platform::sys::UniqueFd(fd);
}

void Server::wait_replies_sent(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  impl_->sent.wait_for(lock, limit, [this] { return impl_->calls_open == 0; });
}

}  // namespace zelm::shell::http
