/*
 * Keeps the work history up to date from a background thread that takes looks at a watched
 * supervisor and its worker. A look reads the supervisor's views without mutex_, asks the running
 * worker for its status, and then, in one locked step, lets the tally turn the look into entries
 * for the ledger and plans a journal write, which is stored after the lock is released. The thread
 * waits on a Signal that change listeners share through a shared_ptr, so they can outlive the
 * recorder. refresh and wait_for_looks count finished looks. shut_down ends the thread and then
 * takes the last look itself.
 */
#include "history/recorder.hpp"

#include <utility>

#include "platform/thread.hpp"
#include "status/status.hpp"

namespace zelm::history {
namespace {

// Wall time places a look in the ledger's buckets; the steady time taken beside it does not jump
// when the clock is set.
std::int64_t wall_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t steady_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The one wait point of the recorder's thread, shared with every supervisor
// that reports its changes to it.
struct Recorder::Signal {
  std::mutex mutex;
  std::condition_variable changed;
  // Set by every change listener and cleared by run just before a look, so a change that arrives
  // during a look causes another look.
  bool poked = false;
  bool stopping = false;
};

// options_ is declared before ledger_, so its default calendar already exists here.
Recorder::Recorder() : signal_(std::make_shared<Signal>()), ledger_(options_.calendar) {}

Recorder::~Recorder() { shut_down(); }

std::optional<std::string> Recorder::open(RecorderOptions options) {
  // The file is read before mutex_ is taken, so queries do not wait on the disk. Options and
  // ledger are reset even when the open fails, so the report and calendar apply to the history
  // kept in memory.
  auto opened = Journal::open(options.file);
  std::lock_guard lock(mutex_);
  options_ = std::move(options);
  ledger_ = Ledger(options_.calendar);
  if (!opened) return opened.error();
  for (const Entry& entry : opened->contents.entries) ledger_.apply(entry);
  // Replayed buckets may have aged past a horizon since they were written, so they are rolled up
  // to the present at once.
  ledger_.roll_up(wall_now_ms());
  tally_ = Tally(opened->contents.baseline.value_or(Baseline{}));
  journal_ = std::move(opened->journal);
  return std::move(opened->note);
}

void Recorder::watch(std::shared_ptr<supervisor::Supervisor> supervisor) {
  {
    std::lock_guard lock(mutex_);
    if (shut_) return;
    watched_ = std::move(supervisor);
    // Every later look carries this number in its watch field.
    ++watch_number_;
    if (!started_) {
      auto thread = platform::spawn_thread(
          "zelm-history", [this] { run(); }, [] {});
      // When the thread cannot start, started_ stays false, so the next watch tries again, and no
      // poke is sent.
      if (!thread) {
        if (options_.report) options_.report("cannot start the work history: " + thread.error());
        return;
      }
      thread_ = std::move(*thread);
      started_ = true;
    }
  }
  // The poke is sent with mutex_ released and makes the thread look at the new supervisor at once.
  change_listener()({});
}

supervisor::ChangeListener Recorder::change_listener() const {
  // Whatever the change, the recorder looks at the supervisor again.
  return [signal = signal_](const supervisor::Change&) {
    std::lock_guard lock(signal->mutex);
    signal->poked = true;
    signal->changed.notify_all();
  };
}

std::vector<Bucket> Recorder::query(Range range) const {
  std::lock_guard lock(mutex_);
  const std::int64_t now = wall_now_ms();
  return ledger_.query(range, now, tally_.pending(now, steady_now_ms()));
}

void Recorder::shut_down() {
  std::thread thread;
  {
    // From here on no watch starts a thread.
    std::lock_guard lock(mutex_);
    if (shut_) return;
    shut_ = true;
    thread = std::move(thread_);
  }
  {
    std::lock_guard lock(signal_->mutex);
    signal_->stopping = true;
    signal_->changed.notify_all();
  }
  if (thread.joinable()) thread.join();
  // The thread is gone: this last look is the only writer.
  (void)look();
}

void Recorder::refresh(std::chrono::milliseconds timeout) {
  std::uint64_t wanted = 0;
  {
    std::lock_guard lock(mutex_);
    if (!started_ || shut_ || watched_.expired()) return;
    // A look under way may have read the worker before this call: the one after it counts.
    wanted = looks_ + (looking_ ? 2 : 1);
  }
  // For example, with looks_ at 5 and a look under way, the call waits for the 7th look. A timeout
  // ends the wait without any sign.
  change_listener()({});
  (void)wait_for_looks(wanted, timeout);
}

bool Recorder::wait_for_looks(std::uint64_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return looked_.wait_for(lock, timeout, [&] { return looks_ >= count; });
}

void Recorder::run() {
  std::optional<std::chrono::steady_clock::time_point> due;
  for (;;) {
    {
      std::unique_lock lock(signal_->mutex);
      const auto woken = [&] { return signal_->poked || signal_->stopping; };
      if (due) {
        // Only a running worker sets due, so the thread wakes on the cadence; otherwise it sleeps
        // until it is poked or stopped.
        signal_->changed.wait_until(lock, *due, woken);
      } else {
        signal_->changed.wait(lock, woken);
      }
      // stopping wins over a pending poke; the last look is left to shut_down.
      if (signal_->stopping) return;
      signal_->poked = false;
    }
    due = look();
  }
}

std::optional<std::chrono::steady_clock::time_point> Recorder::look() {
  std::shared_ptr<supervisor::Supervisor> target;
  Look seen;
  {
    std::lock_guard lock(mutex_);
    // Only a weak reference is kept, so a supervisor that is gone ends the look with no next due
    // time; looking_ is set only when there is something to read.
    target = watched_.lock();
    seen.watch = watch_number_;
    looking_ = target != nullptr;
  }
  if (!target) return std::nullopt;

  // The supervisor's own view first, then the worker's, with no lock of ours held.
  const supervisor::WorkerView view = target->worker_view();
  const bool held = target->limits_view().held;
  std::optional<status::SidecarStatus> answered;
  // The status is asked only while the worker runs and has both a port and a token; a failed
  // request leaves answered empty, and the look is still recorded.
  if (view.state == supervisor::State::running && view.status_port && view.status_token) {
    auto status = status::get_status(*view.status_port, *view.status_token, status::status_timeout);
    if (status) answered = std::move(*status);
  }
  seen.wall_ms = wall_now_ms();
  seen.steady_ms = steady_now_ms();
  seen.restarts = view.restarts;
  seen.activity = activity_of(view.state, held,
                              answered ? std::optional<std::string_view>(answered->state) : std::nullopt);
  if (answered) {
    seen.reading =
        Reading{.earned_units =
                    answered->wallet ? std::optional(answered->wallet->lifetime_earned_units) : std::nullopt,
                .jobs = answered->jobs_completed,
                .tokens = answered->tokens_produced};
  }

  std::optional<Write> write;
  std::function<void(const std::string&)> report;
  std::chrono::milliseconds cadence;
  {
    std::lock_guard lock(mutex_);
    // Tally, ledger, write plan and looks_ all change under one lock, so a query or wait_for_looks
    // never sees a half-recorded look.
    const Change change = tally_.take(seen, options_.calendar);
    for (const Entry& entry : change.entries) ledger_.apply(entry);
    ledger_.roll_up(seen.wall_ms);
    write = plan_write(journal_, change, ledger_, tally_.baseline());
    report = options_.report;
    cadence = options_.cadence;
    ++looks_;
    looking_ = false;
    looked_.notify_all();
  }
  // The file is written with no lock held: a query never waits for the disk.
  if (write) {
    const auto written = journal_.store(*write);
    // write_failed_ keeps the last outcome, so only a failure after a success is reported; it is
    // touched by this thread, or by shut_down after the join.
    if (!written && !write_failed_ && report) report(written.error());
    write_failed_ = !written;
  }
  // Only a running worker gets a next due time, counted from the end of this look, so a slow
  // status request also delays the following look.
  if (view.state != supervisor::State::running) return std::nullopt;
  return std::chrono::steady_clock::now() + cadence;
}

}  // namespace zelm::history
