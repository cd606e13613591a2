/*
 * Talks to the engine over HTTP/1.1 through libcurl. http_client makes one easy handle and one
 * multi handle, and each request reuses them: Handles::prepare resets the easy handle, the caller
 * installs its own callbacks, and Handles::run drives the multi handle so that a StopRequest can
 * wake the wait and end it. get gathers a whole body into a Body capped at max_body_bytes.
 * post_lines passes the reply through stream_header and stream_body, which cut it into lines kept
 * in a Stream and hand each one to the caller's handler. A callback stops a transfer by returning
 * a short count and recording why in Stream::abort or Body::too_long, and the callers check these
 * before libcurl's result, so a deliberate stop is not reported as a plain write error.
 */
#include "bootstrap/engine_client.hpp"
#include "bootstrap/setup_internal.hpp"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "json/json.hpp"
#include "text/text.hpp"

namespace zelm::bootstrap {
namespace {

// The longest one wait for network activity lasts when nothing happens: the
// download library wakes earlier for its own time-outs, and a stop request
// wakes it at once.
constexpr int idle_wait_ms = 1000;
// get returns this text when a stop ends it; post_lines reports the same case as
// StreamFailure::Kind::canceled.
constexpr const char* stopped_text = "the request was canceled";

constexpr const char* invalid_utf8 = "stream did not contain valid UTF-8";
// These messages are built from the caps when the program starts, so they follow any change to
// max_line_bytes or max_body_bytes.
const std::string line_too_long =
    "a line of the reply is longer than " + std::to_string(max_line_bytes) + " bytes";
const std::string body_too_long = "the reply is longer than " + std::to_string(max_body_bytes) + " bytes";

// One row of the reason-phrase table that reason_phrase searches.
struct Reason {
  long code;
  const char* phrase;
};

// Standard HTTP reason phrases, searched in order by reason_phrase. A code missing from this table
// gets an empty phrase, and status_text then prints the number alone.
constexpr Reason reasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// Any 2xx code counts as success. post_lines treats every other final code as a refusal, while get
// returns a reply of any status.
bool is_success(long status) { return status >= 200 && status <= 299; }

// curl_global_init must run before any handle is made. call_once runs it a single time even when
// several threads create clients at once. The saved result goes to every later caller, so a failed
// init makes each later client fail too.
std::expected<void, std::string> global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(result)));
  return {};
}

// Reads the process's open descriptors as numbers from /dev/fd, skipping "." and "..". If /dev/fd
// cannot be opened, the set is empty.
std::set<int> open_fds() {
  std::set<int> fds;
  DIR* dir = ::opendir("/dev/fd");
  if (!dir) return fds;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the directory stream is this call's own.
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    // The directory stream's own descriptor is left out because it is closed straight after the
    // scan.
    if (fd != ::dirfd(dir)) fds.insert(fd);
  }
  ::closedir(dir);
  return fds;
}

// The multi handle opens a wake-up pipe without close-on-exec; mark every
// descriptor that appeared while it was made, so a worker launched later
// does not inherit it.
CURLM* multi_init_cloexec() {
  const std::set<int> before = open_fds();
  CURLM* multi = curl_multi_init();
  // Any descriptor missing from the earlier snapshot is taken as one that curl_multi_init opened.
  // A descriptor opened by another thread during that window would be marked as well.
  for (const int fd : open_fds()) {
    if (before.contains(fd)) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    // A failed F_GETFD, which returns a negative value, skips the descriptor. Only descriptors
    // that lack FD_CLOEXEC are rewritten.
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  return multi;
}

// Installed as CURLOPT_OPENSOCKETFUNCTION, so each connection socket is created with close-on-exec
// in the same call and is never inheritable, not even briefly.
curl_socket_t open_socket_cloexec(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The state of one streamed exchange, shared with libcurl's callbacks.
struct Stream {
  CURL* easy = nullptr;
  const StopRequest* stop = nullptr;
  const HttpClient::LineHandler* on_line = nullptr;
  std::string partial;  // the line being read, without its ending
  // Set only once a final, non-1xx header block has ended. post_lines uses it to tell a send
  // failure from a read failure.
  bool headers_done = false;
  // The final status code, which a refused failure reports.
  long status = 0;
  // Why a callback returned a short count. `none` leaves the outcome to libcurl's result.
  enum class Abort { none, refused, canceled, stopped, bad_utf8, too_long } abort = Abort::none;

  // Hands one complete line over; false stops the transfer.
  bool deliver(std::string line) {
    // The stop is checked before each line. A stop requested from inside the handler therefore
    // ends the stream before the next line is handed over.
    if (stop->requested()) {
      abort = Abort::canceled;
      return false;
    }
    // stream_body splits only on LF, so the CR of a CRLF ending is stripped here: "o\r" becomes
    // "o". A CR in the middle of a line is kept.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!zelm::text::is_valid_utf8(line)) {
      abort = Abort::bad_utf8;
      return false;
    }
    // A handler that answers false ends the stream as `stopped`. The line it was given has already
    // been handed over.
    if (!(*on_line)(line)) {
      abort = Abort::stopped;
      return false;
    }
    return true;
  }
};

// The failure with which the callbacks stopped a transfer, if they did.
std::optional<StreamFailure> abort_failure(const Stream& s) {
  using Kind = StreamFailure::Kind;
  switch (s.abort) {
    case Stream::Abort::none:
      return std::nullopt;
    case Stream::Abort::refused:
      return StreamFailure{Kind::refused, s.status, {}};
    case Stream::Abort::canceled:
      return StreamFailure{Kind::canceled, 0, {}};
    case Stream::Abort::stopped:
      return StreamFailure{Kind::stopped, 0, {}};
    case Stream::Abort::bad_utf8:
      return StreamFailure{Kind::read, 0, invalid_utf8};
    case Stream::Abort::too_long:
      return StreamFailure{Kind::read, 0, line_too_long};
  }
  // Reached only for a value outside the enum.
  return std::nullopt;
}

// libcurl calls this once for each header line, including the blank line that ends each header
// block. Only that blank line is acted on.
std::size_t stream_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* s = static_cast<Stream*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line != "\r\n" && line != "\n") return n;
  long code = 0;
  curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &code);
  // Interim 1xx responses end with their own blank line. Skipping them keeps headers_done false
  // until the final block, for example a "100 Continue" followed by a 200.
  if (code < 200) return n;  // an interim response; the real one follows
  s->headers_done = true;
  s->status = code;
  if (!is_success(code)) {
    // Refused: stop before reading the body.
    s->abort = Stream::Abort::refused;
    // Returning 0 instead of n makes libcurl abort with a write error, and `refused` lets
    // post_lines report the real reason. The body callback never runs, so a refused reply whose
    // body never ends cannot hold the client.
    return 0;
  }
  return n;
}

// Cuts each chunk at its line feeds, prefixing the first piece with the partial line carried over
// from earlier calls.
std::size_t stream_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* s = static_cast<Stream*>(user);
  const std::size_t n = size * count;
  std::string_view rest(data, n);
  for (;;) {
    const std::size_t newline = rest.find('\n');
    // A line feed within the cap, or the start of a line that may still end within it.
    if (s->partial.size() + std::min(newline, rest.size()) > max_line_bytes) {
      s->abort = Stream::Abort::too_long;
      return 0;
    }
    if (newline == std::string_view::npos) break;
    std::string line = std::move(s->partial);
    // The string is cleared after the move, because a moved-from string is left in an unspecified
    // state and must be empty for the next line.
    s->partial.clear();
    line.append(rest.substr(0, newline));
    rest.remove_prefix(newline + 1);
    // Once a line is refused, the rest of the chunk is dropped and the transfer is aborted.
    if (!s->deliver(std::move(line))) return 0;
  }
  // The tail after the last LF becomes the start of the next line.
  s->partial.append(rest);
  return n;
}

// The body of a whole exchange, up to its cap.
struct Body {
  std::string bytes;
  // Set when the cap would be exceeded. get checks it before libcurl's result, because that result
  // is only the resulting write error.
  bool too_long = false;
};

// Refuses any chunk that would take the body past max_body_bytes, and keeps none of it. A body of
// exactly the cap is accepted and one byte more fails, even when a chunked body never ends.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * count;
  if (body->bytes.size() + n > max_body_bytes) {
    body->too_long = true;
    return 0;
  }
  body->bytes.append(data, n);
  return n;
}

// Prefers the detailed message that libcurl, or run, wrote into the error buffer, and falls back
// to the generic text for the code. prepare empties the buffer, so text from an earlier request is
// not reused.
std::string error_text(CURLcode code, const char* buffer) {
  if (buffer[0] != '\0') return buffer;
  return curl_easy_strerror(code);
}

}  // namespace

std::string_view reason_phrase(long status) {
  for (const auto& r : reasons) {
    if (r.code == status) return r.phrase;
  }
  return {};
}

// Example: 404 gives "404 Not Found", and 599, which has no phrase, gives "599".
std::string status_text(long status) {
  std::string out = std::to_string(status);
  if (const auto phrase = reason_phrase(status); !phrase.empty()) {
    out += ' ';
    out += phrase;
  }
  return out;
}

// Owned through a unique_ptr, so the error buffer's address, which is registered with
// CURLOPT_ERRORBUFFER, stays the same when an HttpClient is moved.
struct HttpClient::Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  char error[CURL_ERROR_SIZE] = {};

  ~Handles() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }

  // Resets the handle to a fresh request with the options every exchange
  // with the engine shares.
  void prepare(const std::string& url, std::chrono::milliseconds timeout) {
    // The reset drops every option of the previous request, including callbacks whose data
    // pointers pointed at that call's locals. Everything a request needs is then set again.
    curl_easy_reset(easy);
    error[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // Limits the transfer to plain HTTP.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent);
    // The engine is on loopback: never through a proxy from the environment.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    // Keeps libcurl from using signals, which it needs when running outside the main thread.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Bounds the whole transfer, connect included. pull_timeout gives 1800000 here.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // Sets the buffer size libcurl reads the reply through.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(stream_buffer_size));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_socket_cloexec);
  }

  // Runs the prepared transfer to its end, or until a stop is requested.
  // Returns the transfer's result; `canceled` tells the second case.
  CURLcode run(StopRequest* stop, bool& canceled) {
    canceled = false;
    CURLcode result = CURLE_OK;
    // The error buffer gets the multi handle's message, and CURLE_FAILED_INIT makes error_text
    // show it.
    if (const CURLMcode added = curl_multi_add_handle(multi, easy); added != CURLM_OK) {
      (void)std::snprintf(error, sizeof error, "%s", curl_multi_strerror(added));
      return CURLE_FAILED_INIT;
    }
    // A stop wakes the wait below from the requesting thread; the registration
    // ends before the handles can be freed.
    StopRequest::Registration waking;
    // The callback captures only the multi pointer. curl_multi_wakeup may be called from another
    // thread and makes curl_multi_poll return early.
    if (stop) waking = stop->on_request([m = multi] { curl_multi_wakeup(m); });
    bool done = false;
    while (!done) {
      // Checked at the top of each turn, before any work. A stop already requested before run
      // begins ends it before curl_multi_perform ever connects, so nothing is sent.
      if (stop && stop->requested()) {
        canceled = true;
        break;
      }
      int running = 0;
      // Does whatever work is ready and runs the write and header callbacks on this thread.
      if (const CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
        (void)std::snprintf(error, sizeof error, "%s", curl_multi_strerror(mc));
        result = CURLE_RECV_ERROR;
        break;
      }
      int left = 0;
      // Drains every queued message, but only the completion of this client's easy handle ends the
      // loop.
      while (const CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          result = msg->data.result;
          done = true;
        }
      }
      if (done) break;
      // Waits for socket activity, libcurl's next internal time-out, a wake-up, or idle_wait_ms,
      // whichever comes first.
      if (const CURLMcode mc = curl_multi_poll(multi, nullptr, 0, idle_wait_ms, nullptr); mc != CURLM_OK) {
        (void)std::snprintf(error, sizeof error, "%s", curl_multi_strerror(mc));
        result = CURLE_RECV_ERROR;
        break;
      }
    }
    // Removed on every exit path, including a cancel, so the next request can add the handle
    // again.
    curl_multi_remove_handle(multi, easy);
    return result;
  }
};

// Defaulted here, where Handles is a complete type, because unique_ptr<Handles> needs the full
// type to destroy it.
HttpClient::HttpClient(std::unique_ptr<Handles> handles, std::string base, std::chrono::milliseconds timeout)
    : handles_(std::move(handles)), base_(std::move(base)), timeout_(timeout) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

// Any failure is prefixed with text::client_failed. When the multi handle cannot be made, the easy
// handle already created is freed by the Handles destructor.
std::expected<HttpClient, std::string> http_client(std::chrono::milliseconds timeout,
                                                   std::string_view address) {
  if (auto init = global_init(); !init) return std::unexpected(text::client_failed + init.error());
  auto handles = std::make_unique<HttpClient::Handles>();
  handles->easy = curl_easy_init();
  if (!handles->easy)
    return std::unexpected(std::string(text::client_failed) + "cannot create a transfer handle");
  handles->multi = multi_init_cloexec();
  if (!handles->multi) {
    return std::unexpected(std::string(text::client_failed) + "cannot create a transfer driver");
  }
  return HttpClient(std::move(handles), std::string(address), timeout);
}

std::expected<HttpReply, std::string> HttpClient::get(std::string_view path, StopRequest* stop) {
  Handles& h = *handles_;
  h.prepare(base_ + std::string(path), timeout_);
  Body body;
  curl_easy_setopt(h.easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h.easy, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(h.easy, CURLOPT_WRITEDATA, &body);
  bool canceled = false;
  const CURLcode result = h.run(stop, canceled);
  // The order matters here. A cancel comes first, and then the body cap, since both also show up
  // as libcurl errors.
  if (canceled) return std::unexpected(std::string(stopped_text));
  if (body.too_long) return std::unexpected(body_too_long);
  if (result != CURLE_OK) return std::unexpected(error_text(result, h.error));
  HttpReply reply;
  reply.body = std::move(body.bytes);
  // The status is read from the finished handle, and any code, 500 included, is returned as a
  // reply.
  curl_easy_getinfo(h.easy, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

std::expected<void, StreamFailure> HttpClient::post_lines(std::string_view path, std::string_view json_body,
                                                          StopRequest& stop, const LineHandler& on_line) {
  Handles& h = *handles_;
  h.prepare(base_ + std::string(path), timeout_);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // The body is small: send it at once rather than waiting for "100 Continue".
  if (headers) headers = curl_slist_append(headers, "Expect:");
  // The header list must outlive run, because libcurl reads it during the transfer. The unique_ptr
  // frees it on every return.
  const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, curl_slist_free_all);
  if (!headers) return std::unexpected(StreamFailure{StreamFailure::Kind::send, 0, "out of memory"});

  Stream stream;
  stream.easy = h.easy;
  stream.stop = &stop;
  stream.on_line = &on_line;
  curl_easy_setopt(h.easy, CURLOPT_POST, 1L);
  // libcurl does not copy these fields, so json_body must stay valid until run returns, and it
  // does, since it is a parameter of this call.
  curl_easy_setopt(h.easy, CURLOPT_POSTFIELDS, json_body.data());
  // The size is given explicitly, so the string_view does not need a terminating NUL.
  curl_easy_setopt(h.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body.size()));
  curl_easy_setopt(h.easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h.easy, CURLOPT_HEADERFUNCTION, stream_header);
  curl_easy_setopt(h.easy, CURLOPT_HEADERDATA, &stream);
  curl_easy_setopt(h.easy, CURLOPT_WRITEFUNCTION, stream_body);
  curl_easy_setopt(h.easy, CURLOPT_WRITEDATA, &stream);

  bool canceled = false;
  const CURLcode result = h.run(&stop, canceled);
  using Kind = StreamFailure::Kind;
  // A cancel is reported first. Next come aborts made by the callbacks, which libcurl reports as
  // write errors. Last, other libcurl failures are split by headers_done into read or send.
  if (canceled) return std::unexpected(StreamFailure{Kind::canceled, 0, {}});
  if (auto failure = abort_failure(stream)) return std::unexpected(std::move(*failure));
  if (result != CURLE_OK) {
    return std::unexpected(
        StreamFailure{stream.headers_done ? Kind::read : Kind::send, 0, error_text(result, h.error)});
  }
  if (!stream.headers_done) {
    // Headers always end before a completed transfer; keep the refusal rule
    // even if the callback saw none.
    long code = 0;
    curl_easy_getinfo(h.easy, CURLINFO_RESPONSE_CODE, &code);
    if (!is_success(code)) return std::unexpected(StreamFailure{Kind::refused, code, {}});
  }
  // The body may end without a final line ending.
  if (!stream.partial.empty()) {
    std::string last = std::move(stream.partial);
    stream.partial.clear();
    // deliver always sets abort before it returns false, so abort_failure holds a value here.
    if (!stream.deliver(std::move(last))) return std::unexpected(*abort_failure(stream));
  }
  return {};
}

}  // namespace zelm::bootstrap
