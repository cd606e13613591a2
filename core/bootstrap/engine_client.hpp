#pragma once

// The HTTP client setup uses to talk to the engine's server: plain HTTP/1.1
// to a loopback address, a fixed user agent, and one time-out that bounds a
// whole request from connecting until the body is read.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bootstrap/bootstrap.hpp"
#include "bootstrap/stop_request.hpp"

namespace zelm::bootstrap {

inline constexpr const char* user_agent = "ZELM-Worker/0.1.0";
// The download's progress stream is read through a buffer of this size.
inline constexpr std::size_t stream_buffer_size = 8192;
// A progress line longer than this fails the stream; the engine's lines are a few hundred bytes.
inline constexpr std::size_t max_line_bytes = 65536;
// A whole reply body (the model list) longer than this fails the request.
inline constexpr std::size_t max_body_bytes = 1048576;

// The time-out of each kind of client.
inline constexpr std::chrono::seconds version_timeout{2};
inline constexpr std::chrono::seconds tags_timeout{3};
inline constexpr std::chrono::seconds pull_timeout{1800};

struct HttpReply {
  long status = 0;
  std::string body;  // raw bytes, not checked for UTF-8
};

// Why a streamed request ended before its body did.
struct StreamFailure {
  enum class Kind {
    send,      // no response arrived (connect, send, or time-out before the headers)
    refused,   // the response's status was outside 200 to 299; its body was not read
    read,      // the body failed after the headers (transport, time-out, invalid UTF-8)
    canceled,  // a stop was requested
    stopped,   // the line handler asked to stop
  };
  Kind kind = Kind::send;
  long status = 0;   // for `refused`
  std::string text;  // the client's error text for `send` and `read`

  bool operator==(const StreamFailure&) const = default;
};

// The standard reason phrase of a status code ("Not Found"), or empty.
[[nodiscard]] std::string_view reason_phrase(long status);
// The code and its reason phrase ("404 Not Found"); the code alone when the
// code has no standard phrase.
[[nodiscard]] std::string status_text(long status);

class HttpClient {
 public:
  // Called with each line of a streamed body, without its line ending;
  // returning false ends the stream.
  using LineHandler = std::function<bool(std::string_view line)>;

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // A whole GET exchange; a reply of any status is a success, a body over max_body_bytes a failure. A
  // stop requested meanwhile ends it at once as a failure.
  [[nodiscard]] std::expected<HttpReply, std::string> get(std::string_view path, StopRequest* stop = nullptr);

  // POSTs a JSON body and hands the reply's body over line by line as it
  // arrives, never holding more than the line being read (a line over
  // max_line_bytes fails the stream as a read failure). A stop request is
  // looked at before each line and wakes the transfer while it waits, so a
  // stalled server cannot hold a canceled request.
  [[nodiscard]] std::expected<void, StreamFailure> post_lines(std::string_view path,
                                                              std::string_view json_body, StopRequest& stop,
                                                              const LineHandler& on_line);

 private:
  struct Handles;
  HttpClient(std::unique_ptr<Handles> handles, std::string base, std::chrono::milliseconds timeout);
  friend std::expected<HttpClient, std::string> http_client(std::chrono::milliseconds, std::string_view);

  std::unique_ptr<Handles> handles_;
  std::string base_;
  std::chrono::milliseconds timeout_;
};

// A client for the engine at `address`. Fails with "Could not create the
// setup network client: " and the reason.
[[nodiscard]] std::expected<HttpClient, std::string> http_client(std::chrono::milliseconds timeout,
                                                                 std::string_view address = engine_address);

}  // namespace zelm::bootstrap
