#pragma once

// The stdio transport: one JSON request per line in, one JSON reply per line
// out. Scripts, headless machines and the end-to-end tests drive the core
// through it.
//
//   in:  {"id": <number or string>, "command": "<name>", "args": {...}}
//   out: {"id": <same id>, "ok": <result>}
//        {"id": <same id>, "error": <CoreError object or rejection text>}
//        {"id": null, "error": "<text>"}   for a line that is not a request

#include <cstdio>
#include <istream>

#include "bridge.hpp"

namespace zelm::shell {

// Serves requests from `in` until end of input, writing replies to `out`,
// then waits for every pending reply. Returns when all are written.
void serve_stdio(Bridge& bridge, std::istream& in, std::FILE* out);

}  // namespace zelm::shell
