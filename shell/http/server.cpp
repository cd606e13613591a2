#include "shell/http/server.hpp"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include "shell/envelope.hpp"
#include "shell/http/request_check.hpp"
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
};

constexpr std::size_t connection_memory_bytes = 32 * 1024;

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
  int quiesced_fd = -1;  // the listening socket, ours to close once quiesced
  std::atomic<bool> closing = false;
  std::mutex mutex;
  std::condition_variable sent;
  std::size_t calls_open = 0;  // taken by the bridge, reply not yet sent

  Impl(Bridge& b, ServerOptions o) : bridge(b), options(std::move(o)) {}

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

  static void on_completed(void* cls, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
    auto* self = static_cast<Impl*>(cls);
    auto* state = static_cast<RequestState*>(*con_cls);
    if (state == nullptr) return;
    if (state->counted) {
      std::lock_guard lock(self->mutex);
      --self->calls_open;
      self->sent.notify_all();
    }
    delete state;
    *con_cls = nullptr;
  }

  // The server library's own diagnostics go to standard error with our
  // prefix; a request line it quotes could hold the token, so that is hidden.
  static void on_log(void* cls, const char* format, va_list args) {
    auto* self = static_cast<Impl*>(cls);
    char buffer[1024];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    std::string line(buffer);
    for (std::size_t at;
         !self->options.token.empty() && (at = line.find(self->options.token)) != std::string::npos;)
      line.replace(at, self->options.token.size(), "<token>");
    while (!line.empty() && line.back() == '\n') line.pop_back();
    std::fprintf(stderr, "[zelm] http: %s\n", line.c_str());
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
    // This is the connection's own thread, which waits for the answer anyway:
    // the bridge may run the command right here.
    const Reply reply = reply_of(bridge.call(std::move(call->command), std::move(call->args)));
    json::Ordered envelope;
    envelope[reply.key] = reply.value;
    return send_json(connection, 200, envelope);
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (impl_->daemon != nullptr) MHD_stop_daemon(impl_->daemon);
  if (impl_->quiesced_fd >= 0) ::close(impl_->quiesced_fd);
}

std::expected<std::unique_ptr<Server>, std::string> Server::start(Bridge& bridge, ServerOptions options) {
  auto impl = std::make_unique<Impl>(bridge, std::move(options));
  impl->port = impl->options.port;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(impl->options.port);
  Impl* raw = impl.get();
  // The library clears a connection's memory between requests, so its size
  // is paid on every call of a kept-alive connection; 32 KiB, the library's
  // own default, holds the request heads browsers send.
  impl->daemon = MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL_INTERNAL_THREAD | MHD_USE_ITC | MHD_USE_ERROR_LOG,
      impl->options.port, nullptr, nullptr, &Impl::on_request, raw, MHD_OPTION_EXTERNAL_LOGGER, &Impl::on_log,
      raw, MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address), MHD_OPTION_CONNECTION_TIMEOUT,
      impl->options.timeout_seconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, connection_memory_bytes,
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::on_completed, raw, MHD_OPTION_END);
  if (impl->daemon == nullptr) {
    const int error = errno;
    return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(impl->options.port) + ": " +
                           std::strerror(error));
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(impl->daemon, MHD_DAEMON_INFO_BIND_PORT);
  impl->port = info != nullptr ? info->port : impl->options.port;
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const { return impl_->port; }

void Server::begin_close() {
  if (impl_->closing.exchange(true)) return;
  // No new connections from here on; the open ones are served until stop.
  const MHD_socket fd = MHD_quiesce_daemon(impl_->daemon);
  if (fd != MHD_INVALID_SOCKET) impl_->quiesced_fd = fd;
}

void Server::wait_replies_sent(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  impl_->sent.wait_for(lock, limit, [this] { return impl_->calls_open == 0; });
}

}  // namespace zelm::shell::http
