#include "supervisor/worker_record.hpp"

#include <unistd.h>

#include <chrono>
#include <mutex>

#include "json/json.hpp"
#include "paths/paths.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/sys.hpp"

namespace zelm::supervisor {
namespace {

namespace fs = std::filesystem;
namespace sys = platform::sys;

// Far beyond any record; a larger file is not one.
constexpr std::size_t max_record_bytes = 8192;
// SIGKILL ends a process at once; this only bounds a process stuck in the kernel.
constexpr std::chrono::milliseconds end_wait{2000};

// One reader or writer of the record at a time in this process (launches, exits and the start-up check).
std::mutex& record_mutex() {
  static std::mutex mutex;
  return mutex;
}

fs::path record_path(const fs::path& folder) { return folder / paths::worker_record_file; }

struct Record {
  pid_t pid = 0;
  std::string start;
  fs::path executable;
};

// The record, or nothing when there is none or it is not one (a torn or foreign file).
std::optional<Record> read_record(const fs::path& folder) {
  auto text = sys::read_file(record_path(folder), max_record_bytes);
  if (!text) return std::nullopt;
  auto value = json::parse_strict(*text);
  if (!value || !value->is_object()) return std::nullopt;
  const auto pid = value->contains("pid") ? json::as_i64((*value)["pid"]) : std::nullopt;
  const auto start = value->find("start");
  const auto executable = value->find("executable");
  if (!pid || *pid <= 0 || *pid > INT32_MAX || start == value->end() || !start->is_string() ||
      executable == value->end() || !executable->is_string())
    return std::nullopt;
  return Record{static_cast<pid_t>(*pid), start->get<std::string>(), executable->get<std::string>()};
}

void write_record(const fs::path& folder, const Record& record) {
  json::Ordered out = json::Ordered::object();
  out["pid"] = record.pid;
  out["start"] = record.start;
  out["executable"] = record.executable.string();
  // Only the app has to outlive: a power loss ends the worker as well.
  (void)sys::replace_file(record_path(folder), json::pretty(out) + "\n", {.flush = false});
}

}  // namespace

void record_worker(const fs::path& data_folder, pid_t pid) {
  auto identity = sys::process_identity(pid);
  if (!identity) return;  // already gone: nothing to find later
  std::lock_guard lock(record_mutex());
  write_record(data_folder, {pid, identity->start, identity->executable});
}

void forget_worker(const fs::path& data_folder, pid_t pid) {
  std::lock_guard lock(record_mutex());
  const auto record = read_record(data_folder);
  if (record && record->pid == pid) (void)sys::remove_file(record_path(data_folder));
}

std::expected<std::optional<std::uint32_t>, error::SystemError> end_leftover_worker(
    const fs::path& data_folder) {
  std::lock_guard lock(record_mutex());
  const auto record = read_record(data_folder);
  const auto forget = [&] { (void)sys::remove_file(record_path(data_folder)); };
  if (!record) {
    forget();  // none, or not a record
    return std::nullopt;
  }
  auto now = sys::process_identity(record->pid);
  // Gone, or the id now names another process: nothing of ours runs there.
  if (!now || now->start != record->start ||
      (!now->executable.empty() && !record->executable.empty() && now->executable != record->executable)) {
    forget();
    return std::nullopt;
  }
  // A worker launched by this very process is watched by its supervisor here.
  if (now->parent == ::getpid()) return std::nullopt;
  auto ended = sys::end_process_if_same(record->pid, record->start, end_wait);
  if (!ended) {
    return std::unexpected(error::system_error(
        ended.error(),
        "cannot end the worker left running by an earlier start (pid " + std::to_string(record->pid) + ")"));
  }
  forget();
  if (!*ended) return std::nullopt;
  return static_cast<std::uint32_t>(record->pid);
}

std::string leftover_ended_text(std::uint32_t pid) {
  return "ended the worker that an earlier start left running (pid " + std::to_string(pid) + ")";
}

}  // namespace zelm::supervisor
