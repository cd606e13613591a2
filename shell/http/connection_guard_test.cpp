// The connection guard as a table of scripts: each step is an event at a time
// (milliseconds from the start) and what the guard answers to it.
//
//   "open A@5"    a connection from address A opens; answers the ids to close
//   "busy 2"      connection 2's request arrived whole
//   "answer 2@9"  connection 2's answer was sent
//   "due@10"      the connections past their deadline
//   "close 2"     connection 2 is gone
//   "next"        the next deadline, or "none"
//   "counts"      closed over the caps / overdue since the last "counts"

#include "shell/http/connection_guard.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace zelm::shell::http {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectionGuard::Clock;

std::string ids(const std::vector<ConnectionGuard::Id>& list) {
  std::string out;
  for (const auto id : list) out += (out.empty() ? "" : ",") + std::to_string(id);
  return out;
}

std::string run_step(ConnectionGuard& guard, Clock::time_point start, const std::string& step) {
  std::istringstream in(step);
  std::string verb, rest;
  in >> verb >> rest;
  const auto at = [&](const std::string& text) {
    return start + std::chrono::milliseconds(std::stoll(text.substr(text.find('@') + 1)));
  };
  if (verb == "open") return ids(guard.opened(rest.substr(0, rest.find('@')), at(rest)).close);
  if (verb == "busy") {
    guard.request_complete(std::stoull(rest));
    return "";
  }
  if (verb == "answer") {
    guard.answered(std::stoull(rest.substr(0, rest.find('@'))), at(rest));
    return "";
  }
  if (verb.starts_with("due@")) return ids(guard.overdue(at(verb)));
  if (verb == "close") {
    guard.closed(std::stoull(rest));
    return "";
  }
  if (verb == "next") {
    const auto next = guard.next_deadline();
    return next ? std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*next - start).count())
                : "none";
  }
  if (verb == "counts") {
    const auto closed = guard.take_closed();
    return std::to_string(closed.over_cap) + "/" + std::to_string(closed.overdue);
  }
  ADD_FAILURE() << "unknown step " << step;
  return "?";
}

TEST(ConnectionGuard, KeepsTheCapsAndTheDeadlinesAsScripted) {
  struct Step {
    std::string event;
    std::string answer;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Two connections per address, four in all, 100 ms for each request.
  const GuardLimits limits{.connections = 4, .per_address = 2, .request_time = 100ms};
  const Case cases[] = {
      {"an address over its cap loses its oldest connection, never another's",
       {{"open A@0", ""},
        {"open A@1", ""},
        {"open A@2", "1"},
        {"open B@3", ""},
        {"open B@4", ""},
        {"open B@5", "4"},
        {"counts", "2/0"}}},
      {"over the cap in all, the oldest of any address makes room",
       {{"open A@0", ""}, {"open B@0", ""}, {"open C@0", ""}, {"open D@0", ""}, {"open E@0", "1"}}},
      {"a call in progress is never cut; with no one else to go, the newcomer goes",
       {{"open A@0", ""},
        {"busy 1", ""},
        {"open A@1", ""},
        {"open A@2", "2"},
        {"busy 3", ""},
        {"open A@3", "4"},
        {"answer 1@4", ""},
        {"open A@5", "1"}}},
      {"a request must arrive whole within its time; trickling does not extend it",
       {{"open A@0", ""},
        {"open B@50", ""},
        {"next", "100"},
        {"due@99", ""},
        {"due@100", "1"},
        {"next", "150"},
        {"busy 2", ""},
        {"next", "none"},
        {"due@1000", ""},
        {"answer 2@1000", ""},
        {"next", "1100"},
        {"due@1100", "2"},
        {"due@5000", ""},
        {"next", "none"},
        {"counts", "0/2"},
        {"counts", "0/0"}}},
      {"a closed connection frees its place; one named to close counts no more",
       {{"open A@0", ""},
        {"open A@0", ""},
        {"close 1", ""},
        {"open A@0", ""},
        {"open A@0", "2"},
        {"close 2", ""},
        {"close 99", ""},
        {"open B@0", ""},
        {"open B@0", ""},
        {"open C@0", "3"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionGuard guard(limits);
    const Clock::time_point start = Clock::now();
    for (const Step& step : c.steps) EXPECT_EQ(run_step(guard, start, step.event), step.answer) << step.event;
  }
}

}  // namespace
}  // namespace zelm::shell::http
