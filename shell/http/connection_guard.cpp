/*
 * Keeps a record for each headless-server connection by id, holding its address, deadline and
 * state. It counts the connections still open, in all and per address, and names which to close
 * when a cap is passed or a deadline lapses. Closing has two steps. close() marks an entry closing
 * and takes it out of the counts at once, and closed() erases the entry once the server reports
 * the connection gone.
 */
#include "shell/http/connection_guard.hpp"

namespace zelm::shell::http {

ConnectionGuard::Opened ConnectionGuard::opened(std::string_view address, Clock::time_point now) {
  // Ids start at 1 and only grow, so the map's order is opening order; oldest_idle relies on that.
  const Id id = next_id_++;
  entries_.emplace(id, Entry{.address = std::string(address), .deadline = now + limits_.request_time});
  ++open_;
  // The newcomer is counted before the caps are checked, so it can be the one named to close.
  auto [count, inserted] = per_address_.try_emplace(std::string(address), 0);
  ++count->second;
  Opened result{.id = id, .close = {}};
  const auto make_room = [&](std::optional<std::string_view> among) {
    const auto victim = oldest_idle(among);
    if (!victim) return false;
    close(entries_.find(*victim));
    ++closed_.over_cap;
    result.close.push_back(*victim);
    return true;
  };
  // The address cap is enforced first, from that address's own connections, then the total cap
  // from any address. Each loop stops when no idle connection is left, so the counts can stay over
  // a cap while every connection is busy. For example, with a cap of 2, connection 1 busy and
  // connections 2 and 3 idle, opening 3 names 2.
  while (count->second > limits_.per_address && make_room(address)) {
  }
  while (open_ > limits_.connections && make_room(std::nullopt)) {
  }
  return result;
}

std::optional<ConnectionGuard::Id> ConnectionGuard::oldest_idle(
    std::optional<std::string_view> address) const {
  // The first match in id order is the oldest.
  for (const auto& [id, entry] : entries_)
    if (!entry.busy && !entry.closing && (!address || entry.address == *address)) return id;
  return std::nullopt;
}

void ConnectionGuard::close(std::map<Id, Entry>::iterator it) {
  it->second.closing = true;
  --open_;
  if (const auto count = per_address_.find(it->second.address);
      count != per_address_.end() && --count->second == 0)
    per_address_.erase(count);
}

void ConnectionGuard::closed(Id id) {
  const auto it = entries_.find(id);
  if (it == entries_.end()) return;
  // An entry already marked closing has left the counts, so only an unmarked one is uncounted
  // here.
  if (!it->second.closing) close(it);
  entries_.erase(it);
}

void ConnectionGuard::request_complete(Id id) {
  // Once a request is whole, its connection has no deadline until answered() restarts one.
  if (const auto it = entries_.find(id); it != entries_.end()) it->second.busy = true;
}

void ConnectionGuard::answered(Id id, Clock::time_point now) {
  const auto it = entries_.find(id);
  if (it == entries_.end()) return;
  it->second.busy = false;
  // The deadline restarts from the answer, so it bounds the gap before the next request, not the
  // life of the connection.
  it->second.deadline = now + limits_.request_time;
}

std::vector<ConnectionGuard::Id> ConnectionGuard::overdue(Clock::time_point now) {
  std::vector<Id> due;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    // Busy and closing entries are skipped. A deadline equal to now is due. Marking the entry
    // closing keeps a later call from naming it again.
    if (it->second.busy || it->second.closing || it->second.deadline > now) continue;
    close(it);
    ++closed_.overdue;
    due.push_back(it->first);
  }
  return due;
}

std::optional<ConnectionGuard::Clock::time_point> ConnectionGuard::next_deadline() const {
  std::optional<Clock::time_point> next;
  for (const auto& [id, entry] : entries_)
    if (!entry.busy && !entry.closing && (!next || entry.deadline < *next)) next = entry.deadline;
  return next;
}

// Returns the counts and resets them to zero.
ConnectionGuard::Closed ConnectionGuard::take_closed() { return std::exchange(closed_, Closed{}); }

}  // namespace zelm::shell::http
