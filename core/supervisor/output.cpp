#include "supervisor/output.hpp"

#include <fcntl.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/files.hpp"
#include "supervisor/record.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/threads.hpp"
#include "text/text.hpp"

namespace zelm::supervisor {
namespace {

constexpr std::string_view port_prefix = "RAVILO_STATUS_PORT=";
// Larger than a line-by-line reader needs: fewer, bigger reads keep a worker
// that floods its output from waiting on us.
constexpr std::size_t read_buffer_size = 131072;
// A line longer than this (a progress bar redrawn with carriage returns for hours, a worker that never
// writes a line feed) goes to the log in pieces of about this size, each logged as a line of its own,
// so a reader never holds more than this of one line.
constexpr std::size_t max_line_bytes = 1048576;

using PortSink = std::function<void(std::uint16_t)>;

// Collects the lines of one read for the log and the last port announced
// among them.
class LineBatch {
 public:
  explicit LineBatch(bool watch_ports) : watch_ports_(watch_ports) {}

  // How a line handed to take_line ended.
  enum class End {
    feed,           // at its line feed
    stream,         // at the end of the stream
    cut,            // a piece of an over-long line: more of it follows
    feed_after_cut  // the last piece of an over-long line, at its line feed
  };

  // One line without its line feed. False when it is not UTF-8: the reader
  // then stops, and the line is neither logged nor parsed. A piece of an
  // over-long line is never a port announcement.
  bool take_line(std::string_view line, End end) {
    if ((end == End::feed || end == End::feed_after_cut) && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (!text::is_valid_utf8(line)) return false;
    text_.append(line);
    text_.push_back('\n');
    const bool whole = end == End::feed || end == End::stream;
    if (whole && watch_ports_ && line.find(port_prefix) != std::string_view::npos) {
      if (auto p = parse_status_port_line(line)) port_ = p;
    }
    return true;
  }

  // Whole lines, each ending in a line feed. False at the first line that is
  // not UTF-8; the lines before it are kept.
  bool take_lines(std::string_view lines) {
    // The usual case, plain text without carriage returns, goes in as it is.
    // A line feed never occurs inside a UTF-8 sequence, so the block is valid
    // exactly when each of its lines is.
    if (std::memchr(lines.data(), '\r', lines.size()) == nullptr && text::is_valid_utf8(lines)) {
      block_ = lines;  // logged straight from the read buffer
      if (watch_ports_ && lines.find(port_prefix) != std::string_view::npos) {
        for_each_line(lines, [&](std::string_view line) {
          if (auto p = parse_status_port_line(line)) port_ = p;
        });
      }
      return true;
    }
    bool ok = true;
    for_each_line(lines, [&](std::string_view line) { ok = ok && take_line(line, End::feed); });
    return ok;
  }

  // Appends what was collected in one write, then reports the port.
  void flush(LogFile& log, const PortSink* on_port) {
    if (!text_.empty() || !block_.empty()) append_log(log, text_, block_);
    text_.clear();
    block_ = {};
    if (port_ && on_port) (*on_port)(*port_);
    port_.reset();
  }

 private:
  template <class F>
  static void for_each_line(std::string_view lines, F&& f) {
    while (!lines.empty()) {
      const auto end = lines.find('\n');
      f(lines.substr(0, end));
      if (end == std::string_view::npos) break;
      lines.remove_prefix(end + 1);
    }
  }

  bool watch_ports_;
  std::string text_;        // lines that had to be rebuilt (completed, or CR removed)
  std::string_view block_;  // then a block of plain lines, still in the read buffer
  std::optional<std::uint16_t> port_;
};

// Where to cut an over-long line so that the piece ends on a character boundary and something of the
// line stays behind (never only a carriage return that belongs to the line feed still to come).
std::size_t piece_end(std::string_view line) {
  std::size_t cut = line.size() - 1;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  if (cut > 0 && line[cut - 1] == '\r') --cut;
  return cut;
}

// Reads `fd` to its end, or to the first line that is not UTF-8, or to a read
// error. Every complete line of one read goes to the log in one append; a
// line without its final line feed counts at end of stream, and one that
// grows past the cap is logged in pieces. With `on_port`, the last port
// announced in what was just logged is reported after the append.
void pump_lines(int fd, LogFile& log, const PortSink* on_port) {
  using End = LineBatch::End;
  const auto buffer_memory = std::make_unique<char[]>(read_buffer_size);
  char* const buffer = buffer_memory.get();
  std::string partial;  // the start of a line whose line feed has not come yet
  bool cut = false;     // `partial` is the rest of a line already partly logged
  LineBatch batch(on_port != nullptr);

  for (;;) {
    const auto n = platform::sys::read_some(fd, {buffer, read_buffer_size});
    if (!n || *n == 0) break;
    std::string_view rest(buffer, *n);
    bool ok = true;
    if (!partial.empty()) {
      const auto feed = rest.find('\n');
      if (feed == std::string_view::npos) {
        partial.append(rest);
        if (partial.size() < max_line_bytes) continue;
        const std::size_t end = piece_end(partial);
        ok = batch.take_line(std::string_view(partial).substr(0, end), End::cut);
        partial.erase(0, end);
        cut = true;
        batch.flush(log, on_port);
        if (!ok) return;
        continue;
      }
      partial.append(rest.substr(0, feed));
      rest.remove_prefix(feed + 1);
      ok = batch.take_line(partial, cut ? End::feed_after_cut : End::feed);
      partial.clear();
      cut = false;
    }
    if (ok) {
      const auto last = rest.rfind('\n');
      const std::size_t whole = last == std::string_view::npos ? 0 : last + 1;
      if (whole > 0) ok = batch.take_lines(rest.substr(0, whole));
      if (ok) partial.assign(rest.substr(whole));
    }
    batch.flush(log, on_port);
    if (!ok) return;
  }
  if (!partial.empty() && batch.take_line(partial, cut ? End::cut : End::stream)) batch.flush(log, on_port);
}

}  // namespace

std::expected<std::shared_ptr<LogFile>, LaunchError> LogFile::open(std::filesystem::path path) {
  // Owner-only: a log holds whatever the worker printed, tokens included.
  auto fd = platform::sys::open_private_file(path, O_WRONLY | O_APPEND);
  if (!fd) return std::unexpected(error::system_error(fd.error()));
  return std::shared_ptr<LogFile>(new LogFile(std::move(path), std::move(*fd)));
}

void append_log(LogFile& log, std::string_view bytes) { append_log(log, bytes, {}); }

void append_log(LogFile& log, std::string_view first, std::string_view second) {
  std::lock_guard lock(log.mutex_);
  (void)platform::sys::write_all(log.fd_.get(), first, second);
}

std::optional<std::uint16_t> parse_status_port_line(std::string_view line) {
  line = text::trim_white_space(line);
  if (line.size() < port_prefix.size() || !line.starts_with(port_prefix)) return std::nullopt;
  std::string_view value = text::trim_white_space(line.substr(port_prefix.size()));
  if (value.empty() || value == "+" || value == "-") return std::nullopt;
  if (value.front() == '+') value.remove_prefix(1);
  std::uint32_t port = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return std::nullopt;
  }
  if (port == 0) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

std::expected<void, std::string> start_stdout_reader(UniqueFd out, std::shared_ptr<LogFile> log,
                                                     std::shared_ptr<Supervisor> supervisor,
                                                     std::uint32_t launch) {
  return start_thread(
      [out = std::move(out), log = std::move(log), supervisor = std::move(supervisor), launch] {
        const PortSink record = [&](std::uint16_t port) {
          Shared& shared = shared_of(*supervisor);
          std::lock_guard lock(shared.mutex);
          Inner& inner = shared.inner;
          // A line read late from an earlier process must not claim the port of the one that replaced it,
          // nor outlive its own process's exit.
          if (inner.attempts == launch && inner.pid) {
            inner.status_port = port;
            (void)deliver(shared, {.kind = Event::Kind::port_announced}, supervisor->config());
          }
        };
        pump_lines(out.get(), *log, &record);
      });
}

std::expected<void, std::string> start_log_reader(UniqueFd err, std::shared_ptr<LogFile> log) {
  return start_thread([err = std::move(err), log = std::move(log)] { pump_lines(err.get(), *log, nullptr); });
}

}  // namespace zelm::supervisor
