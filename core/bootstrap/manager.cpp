#include <exception>
#include <utility>

#include "bootstrap/setup_internal.hpp"
#include "paths/paths.hpp"
#include "platform/thread.hpp"

namespace zelm::bootstrap {
namespace {

constexpr const char* thread_name = "ravilo-worker-setup";

void mark_idle(SetupShared& shared) {
  {
    std::lock_guard lock(shared.idle_mutex);
    shared.active.store(false);
  }
  shared.idle_changed.notify_all();
}

void run_body(SetupShared& shared, const std::filesystem::path& data_folder) {
  RunLog log = RunLog::open(data_folder);
  if (log.path()) {
    std::lock_guard lock(shared.status_mutex);
    shared.status.log_path = paths::display(*log.path());
  }
  std::expected<void, RunFailure> result;
  try {
    result = run_setup(shared, log);
  } catch (const std::exception& e) {
    result = std::unexpected(
        RunFailure{RunFailure::Kind::internal, std::string("setup stopped unexpectedly: ") + e.what()});
  } catch (...) {
    result = std::unexpected(RunFailure{RunFailure::Kind::internal, "setup stopped unexpectedly"});
  }
  // A step that failed after a stop was asked for failed because of it: the
  // engine setup started is ended by the same shutdown.
  if (!result && shared.canceled()) result = std::unexpected(RunFailure{RunFailure::Kind::canceled, {}});
  if (!result) {
    const RunFailure& failure = result.error();
    log.note(failure.kind == RunFailure::Kind::canceled ? "setup canceled"
             : failure.text.empty()                     ? "setup stopped"
                                                        : "setup failed: " + failure.text);
    std::lock_guard lock(shared.status_mutex);
    end_run(shared.status, failure, platform::this_system());
  }
  mark_idle(shared);
}

}  // namespace

SetupShared::SetupShared(SetupConfig c) : config(std::move(c)) {}

SetupManager::SetupManager() : SetupManager(setup_config_from_environment()) {}

SetupManager::SetupManager(SetupConfig config) {
  if (!config.find_executable) config.find_executable = [] { return find_ollama(); };
  shared_ = std::make_shared<SetupShared>(std::move(config));
}

SetupStatus SetupManager::check() {
  SetupShared& s = *shared_;
  if (s.active.load()) return status();
  const Detection detection = detect(s.config);
  std::lock_guard lock(s.status_mutex);
  // What a finished run left is over once the computer is looked at afresh.
  s.status.error.reset();
  s.status.downloaded_bytes.reset();
  s.status.total_bytes.reset();
  s.status.bytes_per_second.reset();
  s.status.seconds_left.reset();
  apply_detection(s.status, detection, platform::this_system());
  return s.status;
}

std::expected<void, std::string> SetupManager::start(const std::filesystem::path& data_folder) {
  SetupShared& s = *shared_;
  if (s.active.exchange(true)) return std::unexpected(std::string(text::already_running));
  s.stop.clear();
  {
    std::lock_guard lock(s.status_mutex);
    s.status = SetupStatus{};
    s.status.running = true;
    s.status.message = text::checking;
  }

  std::lock_guard thread_lock(thread_mutex_);
  // The previous run has marked itself idle; its thread is at its very end.
  if (thread_.joinable()) thread_.join();
  auto started = platform::spawn_thread(
      thread_name, [shared = shared_, data_folder] { run_body(*shared, data_folder); }, [] {});
  if (started) thread_ = std::move(*started);
  if (!started) {
    mark_idle(s);
    {
      std::lock_guard lock(s.status_mutex);
      s.status.running = false;
    }
    return std::unexpected(text::thread_failed + started.error());
  }
  return {};
}

void SetupManager::cancel() {
  SetupShared& s = *shared_;
  if (!s.active.load()) return;
  {
    std::lock_guard lock(s.status_mutex);
    // A run that has written its end is not told it is canceling: the stop
    // it would be shown for may come too late to change anything.
    if (!s.status.running) return;
    s.status.message = text::canceling;
  }
  // After the message: a run woken by the stop writes its end over it.
  s.stop.request();
}

SetupStatus SetupManager::status() const {
  std::lock_guard lock(shared_->status_mutex);
  return shared_->status;
}

SetupManager::~SetupManager() {
  shutdown();
  std::lock_guard thread_lock(thread_mutex_);
  if (thread_.joinable()) thread_.join();
}

void SetupManager::shutdown() {
  shared_->stop.request();
  shared_->engine.stop();
}

bool SetupManager::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->idle_mutex);
  return shared_->idle_changed.wait_for(lock, timeout, [this] { return !shared_->active.load(); });
}

}  // namespace zelm::bootstrap
