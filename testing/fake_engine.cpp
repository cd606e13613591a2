/*
 * Serves scripted HTTP replies by request path through a LoopbackServer whose answer callback is
 * answer(). Tests queue replies with on(), read or wait on the server's request log, and steer
 * streamed replies with release() and the wait methods. Each reply is either one JSON body with a
 * Content-Length, or a chunked stream of steps that can send, pause, stall, hold or run an action.
 * The hold, release and client-gone counters are shared between answer() and the waiting methods
 * under one mutex and condition variable.
 */
#include "zelm/testing/fake_engine.hpp"

#include <algorithm>
#include <cstdio>

namespace zelm::testing {
namespace {

// One chunk of the chunked encoding: the size in hex, CRLF, the bytes, CRLF. For example, 26 bytes
// give "1a\r\n", the bytes, then "\r\n". Empty bytes would give "0\r\n\r\n", which ends the stream
// at that point.
std::string chunk(std::string_view bytes) {
  char size[32];
  (void)std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return std::string(size) + std::string(bytes) + "\r\n";
}

// The reason phrase is deliberately not the standard one: the client must
// not depend on what the server writes there.
std::string status_line(int status) { return "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n"; }

// Counts only exact matches of the whole target, so a path with a query string counts apart from
// the bare path.
std::size_t count_path(const std::vector<Request>& requests, std::string_view path) {
  return static_cast<std::size_t>(
      std::count_if(requests.begin(), requests.end(), [&](const Request& r) { return r.target == path; }));
}

}  // namespace

// The answer callback captures this, so answer() can reach the scripted replies and the counters.
FakeEngine::FakeEngine(std::uint16_t port)
    : server_(LoopbackServer::Answer([this](Connection& c, const Request& r) { return answer(c, r); }),
              port) {}

// Sets stop_ and wakes every held stream, so each hold step in answer() returns false rather than
// waiting for a release that will never come.
FakeEngine::~FakeEngine() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
}

std::string FakeEngine::address() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

void FakeEngine::on(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  replies_[path] = std::move(replies);
}

std::vector<Request> FakeEngine::requests() const { return server_.requests(); }

std::size_t FakeEngine::count(std::string_view path) const { return count_path(server_.requests(), path); }

bool FakeEngine::wait_requests(std::string_view path, std::size_t n,
                               std::chrono::milliseconds timeout) const {
  return server_.wait_requests([&](const std::vector<Request>& r) { return count_path(r, path) >= n; },
                               timeout);
}

void FakeEngine::release() {
  {
    std::lock_guard lock(mutex_);
    ++releases_;
  }
  changed_.notify_all();
}

bool FakeEngine::wait_client_gone(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return clients_gone_ >= n; });
}

bool FakeEngine::wait_holding(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return holds_reached_ >= n; });
}

// An unknown path or an empty list gives 404. The last reply in a list is never removed and
// answers every later request: with [A, B] the requests get A, B, B, B and so on.
Reply FakeEngine::next_reply(const std::string& path) {
  std::lock_guard lock(mutex_);
  const auto it = replies_.find(path);
  if (it == replies_.end() || it->second.empty()) return Reply::status_only(404);
  Reply reply = it->second.front();
  if (it->second.size() > 1) it->second.erase(it->second.begin());
  return reply;
}

// Counts the client as gone only when the connection reports it; otherwise the counter stays
// unchanged and no waiter is woken.
void FakeEngine::wait_gone(Connection& connection) {
  if (!connection.wait_client_gone()) return;
  {
    std::lock_guard lock(mutex_);
    ++clients_gone_;
  }
  changed_.notify_all();
}

// A false result comes from hang_up, no_answer and stall without a terminating chunk, from a
// failed send or pause, and from a hold ended by stop_.
bool FakeEngine::answer(Connection& connection, const Request& request) {
  const Reply reply = next_reply(request.target);
  if (reply.hang_up) return false;
  if (reply.no_answer) {
    wait_gone(connection);
    return false;
  }
  if (!reply.streamed) {
    return connection.send(status_line(reply.status) + "Content-Type: application/json\r\nContent-Length: " +
                           std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body);
  }
  if (!connection.send(status_line(reply.status) +
                       "Content-Type: application/x-ndjson\r\nTransfer-Encoding: chunked\r\n\r\n")) {
    return false;
  }
  for (const Step& step : reply.steps) {
    switch (step.kind) {
      case Step::Kind::send:
        if (!connection.send(chunk(step.bytes))) return false;
        break;
      // Each hold takes the next ticket and waits until releases_ reaches it, so releases free
      // holds in the order they were reached. With two streams held, one release() frees only
      // ticket 1.
      case Step::Kind::hold: {
        std::unique_lock lock(mutex_);
        const std::size_t mine = ++holds_reached_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return stop_ || releases_ >= mine; });
        if (stop_) return false;
        break;
      }
      case Step::Kind::pause:
        if (!connection.pause(step.delay)) return false;
        break;
      case Step::Kind::stall:
        wait_gone(connection);
        return false;
      case Step::Kind::call:
        step.action();
        break;
    }
  }
  // The zero-length chunk ends the stream once every step has run.
  return connection.send("0\r\n\r\n");
}

}  // namespace zelm::testing
