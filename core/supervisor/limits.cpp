// The supervisor's side of the keeper of the limits: a supervisor created
// waiting, and the keeper's pause, resume and stop.

#include "supervisor/limits.hpp"

#include <utility>

#include "supervisor/output.hpp"
#include "supervisor/supervisor.hpp"

namespace zelm::supervisor {
namespace {

constexpr std::string_view waiting_prefix = "waiting for your limits: ";
constexpr std::string_view allowed_again = "within your limits";

}  // namespace

std::string waiting_text(std::string_view reason) {
  return std::string(waiting_prefix) + std::string(reason);
}

void note_in_log(const std::filesystem::path& log, std::string_view note, std::string_view reason) {
  auto file = LogFile::open(log);
  if (!file) return;
  append_log(**file, std::string(note) + std::string(reason) + "\n");
}

std::expected<std::shared_ptr<Supervisor>, SpawnError> Supervisor::spawn_waiting(Config config,
                                                                                 std::string_view reason) {
  auto created = create(std::move(config));
  if (!created) return std::unexpected(created.error());
  Supervisor& s = **created;
  std::lock_guard lock(s.mutex);
  s.inner.state = State::paused;
  s.inner.request = Request::pause;
  s.inner.held = true;
  s.inner.last_error = waiting_text(reason);
  return std::move(*created);
}

LimitsView Supervisor::limits_view() const {
  std::lock_guard lock(mutex);
  return {inner.state, inner.held ? Request::none : inner.request, inner.held};
}

bool Supervisor::hold(std::uint64_t grace_ms, std::string_view reason) {
  return stop(Request::pause, grace_ms, Origin::limits, reason);
}

bool Supervisor::stop_for_limits(std::uint64_t grace_ms, std::string_view reason) {
  return stop(Request::stop, grace_ms, Origin::limits, reason);
}

void Supervisor::refresh_hold(std::string_view reason) {
  std::lock_guard lock(mutex);
  if (!inner.held) return;
  inner.last_error = waiting_text(reason);
  changed.notify_all();
}

std::expected<void, SpawnError> Supervisor::release() {
  auto launched = launch_again(Origin::limits);
  if (!launched) return std::unexpected(launched.error());
  if (!*launched) return {};
  std::optional<std::filesystem::path> log;
  {
    std::lock_guard lock(mutex);
    log = inner.log_file_path;
  }
  if (log) note_in_log(*log, limits_note::resumed, allowed_again);
  return {};
}

}  // namespace zelm::supervisor
