#pragma once

// The supervisor's state machine: named states and events, and the pure step that answers each event.
//
// The supervisor's threads only deliver events (under its lock) and carry out the answer: launching,
// waiting out a restart delay, stopping the process, or ending.

#include <cstdint>
#include <string>

#include "status/lifecycle.hpp"

namespace zelm::supervisor {

// The states the panel shows; status::lifecycle_name gives their names.
using State = status::Lifecycle;

// What the owner asked for; tells the machine whether an exit is expected.
enum class Request : std::uint8_t { none, pause, stop };

struct Event {
  enum class Kind : std::uint8_t {
    launched,        // a process of the current launch sequence started
    port_announced,  // the current process announced its status port
    exited,          // the current process ended; `detail` says how: "exited (code 3)", "stopped by signal 9"
    launch_failed,   // a restart could not launch; `detail` is why
    start_failed,    // an owner's start could not launch or be watched; `detail` is the whole message
    refused,         // the limits refused an owner's start; `detail` is the gate's message
    pause,           // the owner asks for a pause
    stop,            // the owner asks for a stop
    stop_done,       // a pause or stop finished its wait; `request` is the one it carried out
    resume,          // the owner asks for the worker again (the limits allowed it)
    restart_due,     // a restart delay has passed
    // The keeper of the owner's limits; `detail` is the gate's message. Each is ignored once the owner has
    // paused or stopped the worker (the keeper's own pause aside).
    hold,         // pause until the limits allow work
    refresh,      // still held: the gate's reason changed
    release,      // the limits allow work again: start as a resume would
    limits_stop,  // contribution was switched off: stop for good
    // The owner asks for the worker again while the limits refuse it: paused, and held by the keeper until
    // they allow it; `detail` is the gate's message.
    wait,
  };
  Kind kind{};
  std::string detail{};
  Request request = Request::none;  // stop_done
  bool ran_long = false;            // exited: the process ran long enough to earn a fresh restart budget
  bool current = true;              // restart_due: the waiting monitor's launch sequence is still current
};

// What the machine keeps besides the state.
struct Counters {
  std::uint32_t restarts = 0;
  Request request = Request::none;
  bool process = false;  // a process is recorded (started, not yet seen to exit)
  // The pause in force is the keeper's, waiting for the owner's limits; the owner's own pause, stop or
  // resume clears it.
  bool held = false;
};

struct RestartRules {
  std::uint64_t backoff_base_ms = 250;
  std::uint64_t backoff_max_ms = 8000;
  std::uint32_t max_restarts = 5;
};

struct Answer {
  enum class Action : std::uint8_t {
    none,           // nothing to carry out
    launch,         // launch now, as a new launch sequence (a resume)
    relaunch,       // launch now, in the same launch sequence (a restart whose delay passed)
    restart_after,  // wait `delay_ms` (or until superseded), then deliver restart_due
    stop_process,   // ask the process to shut down, kill it after the grace period, then deliver stop_done
    end,            // the monitor's work is over
  };
  enum class LastError : std::uint8_t { keep, clear, set };

  State state{};
  Counters counters{};
  Action action = Action::none;
  std::uint64_t delay_ms = 0;
  LastError last_error = LastError::keep;
  std::string error{};  // when `last_error` is set
};

[[nodiscard]] Answer step(State state, const Event& event, const Counters& counters,
                          const RestartRules& rules);

// Delay before the restart that makes the count `restart` (from 1): base doubled restart-1 times (at most 20
// doublings, saturating), capped at max.
[[nodiscard]] std::uint64_t restart_delay_ms(std::uint64_t base_ms, std::uint64_t max_ms,
                                             std::uint32_t restart);

}  // namespace zelm::supervisor
