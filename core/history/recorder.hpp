#pragma once

// The recorder of the work history: one thread that looks at the watched
// worker whenever its supervisor reports a change and, while the worker
// runs, once per cadence (a minute), reading its status. While no worker
// runs the thread waits without waking at all. Every look goes to the ledger
// and is appended to the history file in the data folder.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "history/journal.hpp"
#include "history/ledger.hpp"
#include "history/tally.hpp"
#include "supervisor/supervisor.hpp"

namespace zelm::history {

struct RecorderOptions {
  std::filesystem::path file = {};  // the history file; empty: the history is kept in memory only
  std::chrono::milliseconds cadence = std::chrono::minutes(1);
  Calendar calendar = system_calendar();
  // Told when the history file cannot be written (once, until a write
  // succeeds again); the history is still kept in memory.
  std::function<void(const std::string&)> report = {};
};

class Recorder {
 public:
  // Keeps the history in memory until `open` names a file.
  Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  ~Recorder();

  // Reads the history file and keeps it from now on; called once, before
  // any worker is watched. A text says what went wrong or what was set
  // aside; the recorder works in any case.
  [[nodiscard]] std::optional<std::string> open(RecorderOptions options);
  // Records this supervisor from now on, instead of any watched before.
  // Starts the thread on first use.
  void watch(std::shared_ptr<supervisor::Supervisor> supervisor);
  // What a supervisor calls on every change (its configuration's
  // on_change). Safe to call from under the supervisor's lock, and after the
  // recorder is gone.
  [[nodiscard]] supervisor::ChangeListener change_listener() const;
  // The range's buckets, up to this moment.
  [[nodiscard]] std::vector<Bucket> query(Range range) const;
  // Looks at the watched worker now and waits (at most `timeout`) until that
  // look is recorded, so that a query after it holds the worker's latest
  // counters. Returns at once when no worker was ever watched.
  void refresh(std::chrono::milliseconds timeout);
  // Takes a last look, writes it and ends the thread; nothing is recorded after.
  void shut_down();

  // True once the recorder has taken `count` looks in all; false when
  // `timeout` passes first.
  [[nodiscard]] bool wait_for_looks(std::uint64_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Signal;
  // Looks at the watched worker and records it; the moment of the next
  // look when the worker runs.
  std::optional<std::chrono::steady_clock::time_point> look();
  void run();

  RecorderOptions options_;
  const std::shared_ptr<Signal> signal_;
  // Guards what follows it. Never held while talking to a supervisor or the
  // worker, and never taken by the change listener.
  mutable std::mutex mutex_;
  mutable std::condition_variable looked_;
  Ledger ledger_;
  Tally tally_;
  std::weak_ptr<supervisor::Supervisor> watched_;
  std::uint64_t watch_number_ = 0;
  std::uint64_t looks_ = 0;
  bool looking_ = false;  // a look has read what it watches and not yet recorded it
  bool started_ = false;
  bool shut_ = false;
  // Written only by the thread while it runs, and by open and shut_down
  // when it does not.
  Journal journal_;
  bool write_failed_ = false;
  std::thread thread_;
};

}  // namespace zelm::history
