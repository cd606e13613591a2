#pragma once

// The stdio transport: one JSON request per line in, one JSON reply per line
// out. Scripts, headless machines and the end-to-end tests drive the core
// through it.
//
//   in:  {"id": <number or string>, "command": "<name>", "args": {...}}
//   out: {"id": <same id>, "ok": <result>}
//        {"id": <same id>, "error": <CoreError object or rejection text>}
//        {"id": null, "error": "<text>"}   for a line that is not a request

#include <cstddef>
#include <cstdio>
#include <functional>

#include "platform/wait.hpp"
#include "shell/bridge.hpp"

namespace zelm::shell {

// A request line longer than this is answered with an error and skipped; the
// longest real request (a chat of at most 6,000 characters) is far shorter.
inline constexpr std::size_t max_request_line = 1024 * 1024;

struct StdioEnd {
  // Set once the transport must stop reading (an exit signal); none: only
  // the end of input stops it.
  const platform::sys::Latch* stop = nullptr;
  // Runs once reading ended, before the transport waits for the replies
  // still pending: the app stops its workers there, so that chats in flight
  // fail at once and are answered instead of holding the exit.
  std::function<void()> before_drain;
};

// Serves requests read from `in_fd` until end of input or a stop, writing
// replies to `out`, then waits for every pending reply. Returns when all are
// written.
void serve_stdio(Bridge& bridge, int in_fd, std::FILE* out, const StdioEnd& end = {});

}  // namespace zelm::shell
