#include <signal.h>

#include <exception>
#include <utility>

#include "bootstrap/setup_internal.hpp"
#include "platform/process.hpp"
#include "platform/sys.hpp"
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

void run_body(SetupShared& shared) {
  std::expected<void, std::string> result;
  try {
    result = run_setup(shared);
  } catch (const std::exception& e) {
    result = std::unexpected(std::string("setup stopped unexpectedly: ") + e.what());
  } catch (...) {
    result = std::unexpected(std::string("setup stopped unexpectedly"));
  }
  if (!result) {
    std::lock_guard lock(shared.status_mutex);
    shared.status.running = false;
    shared.status.phase = Phase::error;
    shared.status.message = result.error();
    shared.status.error = result.error();
  }
  mark_idle(shared);
}

void stop_engine(const EngineProcess& process) {
  if (process.pid > 0) {
    platform::sys::send_signal(process.pid, SIGKILL);
    platform::sys::wait_and_reap(process.pid);
  }
  for (const int fd : {process.stdin_fd, process.stdout_fd, process.stderr_fd}) {
    platform::sys::UniqueFd(fd).reset();
  }
}

}  // namespace

SetupShared::SetupShared(SetupConfig c) : config(std::move(c)) {}

SetupManager::SetupManager() : SetupManager(SetupConfig{}) {}

SetupManager::SetupManager(SetupConfig config) {
  if (!config.find_executable) config.find_executable = [] { return find_ollama(); };
  shared_ = std::make_shared<SetupShared>(std::move(config));
}

SetupStatus SetupManager::check() {
  SetupShared& s = *shared_;
  if (s.active.load()) return status();
  const Detection detection = detect(s.config);
  std::lock_guard lock(s.status_mutex);
  apply_detection(s.status, detection);
  return s.status;
}

std::expected<void, std::string> SetupManager::start() {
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
      thread_name, [shared = shared_] { run_body(*shared); }, [] {});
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
  s.stop.request();
  std::lock_guard lock(s.status_mutex);
  s.status.message = text::canceling;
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
  SetupShared& s = *shared_;
  s.stop.request();
  std::optional<EngineProcess> process;
  {
    std::lock_guard lock(s.engine_mutex);
    process = std::exchange(s.engine_process, std::nullopt);
  }
  if (process) stop_engine(*process);
}

void SetupManager::adopt_engine_process(EngineProcess process) {
  std::optional<EngineProcess> previous;
  {
    std::lock_guard lock(shared_->engine_mutex);
    previous = std::exchange(shared_->engine_process, process);
  }
  if (previous) stop_engine(*previous);
}

bool SetupManager::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->idle_mutex);
  return shared_->idle_changed.wait_for(lock, timeout, [this] { return !shared_->active.load(); });
}

}  // namespace zelm::bootstrap
