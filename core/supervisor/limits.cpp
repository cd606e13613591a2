// The supervisor's side of the keeper of the limits: a supervisor created
// waiting, and the keeper's pause, resume and stop, each delivered to the
// state machine as the limits' own event.

#include "supervisor/limits.hpp"

#include <utility>

#include "supervisor/output.hpp"
#include "supervisor/record.hpp"
#include "supervisor/supervisor.hpp"

namespace zelm::supervisor {
namespace {

// The reason written to the launch log when a release starts the worker again.
constexpr std::string_view allowed_again = "within your limits";

}  // namespace

// Any kind other than hold or release, limits_stop included, gets the "stopped" prefix.
std::string_view request_note(Event::Kind kind) {
  switch (kind) {
    case Event::Kind::hold:
      return "[zelm] paused: ";
    case Event::Kind::release:
      return "[zelm] resumed: ";
    default:
      return "[zelm] stopped: ";
  }
}

// Opens the log again for each note, so the caller needs no open handle. If the open fails, the
// line is dropped without an error.
void note_in_log(const std::filesystem::path& log, std::string_view note, std::string_view reason) {
  auto file = LogFile::open(log);
  if (!file) return;
  append_log(**file, std::string(note) + std::string(reason) + "\n");
}

// Creates the supervisor and then, under its mutex, delivers a hold carrying the reason. The tests
// expect it to come out paused, held, with zero attempts, no log file, and a last error of
// "waiting for your limits: " plus the reason. The answer of deliver is discarded.
std::expected<std::shared_ptr<Supervisor>, SpawnError> Supervisor::spawn_waiting(Config config,
                                                                                 std::string_view reason) {
  auto created = create(std::move(config));
  if (!created) return created;
  Supervisor& s = **created;
  std::lock_guard lock(s.shared_->mutex);
  (void)deliver(*s.shared_, {.kind = Event::Kind::hold, .detail = std::string(reason)}, s.config_);
  return created;
}

// The owner's pause with zero grace. It is not a hold, so a later release leaves the supervisor
// paused.
std::expected<std::shared_ptr<Supervisor>, SpawnError> Supervisor::spawn_paused(Config config) {
  auto created = create(std::move(config));
  if (!created) return created;
  // No process: paused at once, and nothing is written anywhere.
  (*created)->pause(0);
  return created;
}

// While held, the pause belongs to the keeper, so the request is shown as none. Only an owner's
// pause or stop shows in the view.
LimitsView Supervisor::limits_view() const {
  std::lock_guard lock(shared_->mutex);
  return {shared_->inner.state, shared_->inner.held ? Request::none : shared_->inner.request,
          shared_->inner.held};
}

// Goes through the same stop path as the owner, but with the hold kind. The tests show it returns
// false once the owner has paused.
bool Supervisor::hold(std::uint64_t grace_ms, std::string_view reason) {
  return stop(*this, {.kind = Event::Kind::hold, .detail = std::string(reason)}, grace_ms);
}

bool Supervisor::stop_for_limits(std::uint64_t grace_ms, std::string_view reason) {
  return stop(*this, {.kind = Event::Kind::limits_stop, .detail = std::string(reason)}, grace_ms);
}

// Only replaces the waiting reason of a current hold. It never launches or stops anything.
void Supervisor::refresh_hold(std::string_view reason) {
  std::lock_guard lock(shared_->mutex);
  (void)deliver(*shared_, {.kind = Event::Kind::refresh, .detail = std::string(reason)}, config_);
}

// start_again returns an error, false when the machine launched nothing (for example after the
// owner's pause), or true after a launch. Only a real launch is noted in the log. The log path is
// copied under the mutex, and the file is written after the lock is released.
std::expected<void, SpawnError> Supervisor::release() {
  auto launched = start_again(*this, {.kind = Event::Kind::release});
  if (!launched) return std::unexpected(launched.error());
  if (!*launched) return {};
  std::optional<std::filesystem::path> log;
  {
    std::lock_guard lock(shared_->mutex);
    log = shared_->inner.log_file_path;
  }
  if (log) note_in_log(*log, request_note(Event::Kind::release), allowed_again);
  return {};
}

}  // namespace zelm::supervisor
