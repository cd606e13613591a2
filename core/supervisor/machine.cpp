#include "supervisor/machine.hpp"

#include <algorithm>
#include <limits>

namespace zelm::supervisor {
namespace {

using Action = Answer::Action;
using LastError = Answer::LastError;

// `how` is the exit as the monitor saw it: "exited (code 3)", "stopped by signal 9".
std::string exit_restart_text(std::string_view how, std::uint32_t restart, std::uint32_t max,
                              std::uint64_t delay_ms) {
  return "sidecar " + std::string(how) + "; restart " + std::to_string(restart) + "/" + std::to_string(max) +
         " in " + std::to_string(delay_ms) + " ms";
}

std::string exit_giving_up_text(std::string_view how, std::uint32_t restarts) {
  return "sidecar " + std::string(how) + " after " + std::to_string(restarts) + " restarts; giving up";
}

std::string launch_retry_text(std::string_view error, std::uint32_t restart, std::uint32_t max,
                              std::uint64_t delay_ms) {
  return "sidecar failed to start: " + std::string(error) + "; restart " + std::to_string(restart) + "/" +
         std::to_string(max) + " in " + std::to_string(delay_ms) + " ms";
}

std::string launch_giving_up_text(std::string_view error, std::uint32_t restarts) {
  return "sidecar failed to start after " + std::to_string(restarts) + " restarts: " + std::string(error);
}

std::string waiting_text(std::string_view reason) {
  return "waiting for your limits: " + std::string(reason);
}

Answer with_error(Answer answer, std::string error) {
  answer.last_error = LastError::set;
  answer.error = std::move(error);
  return answer;
}

// The last error of an exit or of a failed launch: while restarting, and once the budget is spent.
struct FailureTexts {
  std::string (*retry)(std::string_view detail, std::uint32_t restart, std::uint32_t max,
                       std::uint64_t delay_ms);
  std::string (*give_up)(std::string_view detail, std::uint32_t restarts);
};
constexpr FailureTexts exit_texts{exit_restart_text, exit_giving_up_text};
constexpr FailureTexts launch_texts{launch_retry_text, launch_giving_up_text};

// An exit or a failed launch that nobody asked for: another restart after the back-off delay, or, with the
// budget spent, the error state.
Answer restart_or_give_up(Answer answer, const RestartRules& rules, std::string_view detail,
                          const FailureTexts& texts) {
  Counters& c = answer.counters;
  if (c.restarts >= rules.max_restarts) {
    answer.state = State::error;
    answer.action = Action::end;
    return with_error(std::move(answer), texts.give_up(detail, c.restarts));
  }
  answer.delay_ms = restart_delay_ms(rules.backoff_base_ms, rules.backoff_max_ms, c.restarts + 1);
  ++c.restarts;
  answer.state = State::starting;
  answer.action = Action::restart_after;
  return with_error(std::move(answer), texts.retry(detail, c.restarts, rules.max_restarts, answer.delay_ms));
}

}  // namespace

std::uint64_t restart_delay_ms(std::uint64_t base_ms, std::uint64_t max_ms, std::uint32_t restart) {
  const std::uint32_t doublings = restart == 0 ? 0 : std::min<std::uint32_t>(restart - 1, 20);
  const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() >> doublings;
  const std::uint64_t delay =
      base_ms > limit ? std::numeric_limits<std::uint64_t>::max() : base_ms << doublings;
  return std::min(delay, max_ms);
}

Answer step(State state, const Event& event, const Counters& counters, const RestartRules& rules) {
  Answer answer{.state = state,
                .counters = counters,
                .action = Action::none,
                .delay_ms = 0,
                .last_error = LastError::keep,
                .error = {}};
  Counters& c = answer.counters;
  switch (event.kind) {
    case Event::Kind::launched:
      c.process = true;
      answer.state = State::starting;
      return answer;
    case Event::Kind::port_announced:
      answer.state = State::running;
      return answer;
    case Event::Kind::exited:
      c.process = false;
      if (c.request != Request::none) {
        answer.state = c.request == Request::stop ? State::down : State::paused;
        answer.action = Action::end;
        return answer;
      }
      if (event.ran_long) c.restarts = 0;
      return restart_or_give_up(std::move(answer), rules, event.detail, exit_texts);
    case Event::Kind::launch_failed:
      return restart_or_give_up(std::move(answer), rules, event.detail, launch_texts);
    case Event::Kind::start_failed:
      c.process = false;
      answer.state = State::error;
      return with_error(std::move(answer), event.detail);
    case Event::Kind::refused:
      return with_error(std::move(answer), event.detail);
    case Event::Kind::pause:
    case Event::Kind::stop:
      if (c.held) {
        // The owner takes over: the keeper no longer waits for anything.
        c.held = false;
        answer.last_error = LastError::clear;
      }
      c.request = event.kind == Event::Kind::stop ? Request::stop : Request::pause;
      if (c.process) {
        answer.action = Action::stop_process;
      } else {
        answer.state = c.request == Request::stop ? State::down : State::paused;
      }
      return answer;
    case Event::Kind::stop_done:
      if (!c.process) answer.state = event.request == Request::stop ? State::down : State::paused;
      return answer;
    case Event::Kind::release:
      if (!c.held) return answer;
      [[fallthrough]];
    case Event::Kind::resume:
      c.held = false;
      c.request = Request::none;
      // A worker still shutting down is watched by its monitor as usual.
      if (c.process) return answer;
      c.restarts = 0;
      answer.state = State::starting;
      answer.action = Action::launch;
      answer.last_error = LastError::clear;
      return answer;
    case Event::Kind::restart_due:
      // A pause or stop request, or a resume that took over with a launch of its own, ends the wait.
      answer.action = c.request != Request::none || !event.current ? Action::end : Action::relaunch;
      return answer;
    case Event::Kind::hold:
    case Event::Kind::limits_stop: {
      // The owner's own pause or stop is never undone by the limits.
      if (c.request != Request::none && !c.held) return answer;
      const bool stop = event.kind == Event::Kind::limits_stop;
      c.held = !stop;
      c.request = stop ? Request::stop : Request::pause;
      if (c.process) {
        answer.action = Action::stop_process;
      } else {
        answer.state = stop ? State::down : State::paused;
      }
      return with_error(std::move(answer), stop ? event.detail : waiting_text(event.detail));
    }
    case Event::Kind::wait:
      // A process still recorded is on its way out; its exit leaves "PAUSED" as the request says.
      c.held = true;
      c.request = Request::pause;
      if (!c.process) answer.state = State::paused;
      return with_error(std::move(answer), waiting_text(event.detail));
    case Event::Kind::refresh:
      if (!c.held) return answer;
      return with_error(std::move(answer), waiting_text(event.detail));
  }
  return answer;
}

}  // namespace zelm::supervisor
