/*
 * Writes everything the worker prints, in a fixed order: an optional delay, then the port line or
 * the scripts that replace it, then an optional invalid UTF-8 sample, then floods, and finally an
 * endless state log. Every byte goes through write, which holds a separate mutex for each stream.
 * The two flood threads can therefore write stdout and stderr at the same time without
 * interleaving bytes within either stream. Flood lines have a fixed width, so flood can patch
 * their sequence digits in place.
 */
#include "output.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "process.hpp"
#include "simulation.hpp"

namespace zelm::devworker {
namespace {

constexpr std::string_view port_prefix = "RAVILO_STATUS_PORT=";

}  // namespace

// Each "{port}" becomes the decimal port. The search resumes six characters on, the placeholder's
// length, so inserted digits are never rescanned. With 8123, "{port}{port}" gives "81238123".
std::string expand_port(std::string_view script, std::uint16_t port) {
  const std::string value = std::to_string(port);
  std::string out;
  std::size_t at = 0;
  while (true) {
    auto next = script.find("{port}", at);
    out += script.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
    if (next == std::string_view::npos) break;
    out += value;
    at = next + 6;
  }
  return out;
}

std::string flood_line(std::string_view name, std::uint64_t seq, bool crlf) {
  char head[48];
  // For a six-letter name the head is 24 characters, "flood stdout 0000000000 ". Padding with 'x'
  // to 128 bytes then leaves 103 of them before "\n", or 102 before "\r\n".
  int n = std::snprintf(head, sizeof head, "flood %.*s %010llu ", static_cast<int>(name.size()), name.data(),
                        static_cast<unsigned long long>(seq));
  std::string out(head, static_cast<std::size_t>(n));
  const std::size_t ending = crlf ? 2 : 1;
  out.append(flood_line_bytes - ending - out.size(), 'x');
  out += crlf ? "\r\n" : "\n";
  return out;
}

void Output::write(Stream stream, std::string_view bytes) {
  // A closed pipe is not our problem: the write fails and the line is lost.
  if (stream == Stream::err) {
    std::lock_guard lock(err_mutex_);
    write_all(STDERR_FILENO, bytes);
  } else {
    std::lock_guard lock(out_mutex_);
    write_all(STDOUT_FILENO, bytes);
  }
}

void Output::line(Stream stream, std::string_view text) {
  std::string bytes(text);
  bytes += config_.crlf ? "\r\n" : "\n";
  write(stream, bytes);
}

void Output::flood(Stream stream, std::uint64_t mib) {
  // Lines are formed once per block and only their sequence digits change, so
  // the worker writes about as fast as the pipe takes it.
  constexpr std::size_t lines_per_block = 512;
  constexpr std::size_t digits_at = 13;  // after "flood stdout "
  const std::string_view name = stream == Stream::err ? "stderr" : "stdout";
  // 1 MiB divided into 128-byte lines is 8192 lines per MiB. So mib = 1 gives 8192 lines, written
  // as 16 blocks of 512.
  const std::uint64_t lines = mib * (1024 * 1024 / flood_line_bytes);
  std::string block;
  for (std::size_t i = 0; i < lines_per_block; ++i) block += flood_line(name, 0, config_.crlf);
  for (std::uint64_t first = 0; first < lines; first += lines_per_block) {
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(lines_per_block, lines - first));
    for (std::size_t i = 0; i < count; ++i) {
      std::uint64_t seq = first + i;
      // Both stream names have six letters, so each line's ten digits start 13 bytes in. Digits
      // are written from the last position back, least significant first.
      char* digits = block.data() + i * flood_line_bytes + digits_at;
      for (int d = 9; d >= 0; --d) {
        digits[d] = static_cast<char>('0' + seq % 10);
        seq /= 10;
      }
    }
    // The final block may have fewer than 512 fresh lines. Only its first count lines are written,
    // and the stale lines after them are cut off.
    write(stream, std::string_view(block).substr(0, count * flood_line_bytes));
  }
}

void Output::log_states(std::uint64_t start_ns) {
  // Never returns. It logs the current state, then sleeps until the next boundary: at 2300 ms it
  // prints RESERVED and sleeps 200 ms until LOADING begins at 2500.
  while (true) {
    const std::uint64_t elapsed_ms = (monotonic_ns() - start_ns) / 1'000'000;
    line(Stream::out,
         std::string("state ") + state_at(elapsed_ms) + " at " + std::to_string(elapsed_ms) + " ms");
    std::this_thread::sleep_for(std::chrono::milliseconds(ms_until_next_state(elapsed_ms)));
  }
}

void Output::run(std::uint16_t port, std::uint64_t start_ns) {
  if (config_.port_delay_ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(config_.port_delay_ms));

  // A stdout script takes the place of the port announcement rather than adding to it.
  if (config_.stdout_script) {
    write(Stream::out, expand_port(*config_.stdout_script, port));
  } else if (config_.announce_port) {
    line(Stream::out, std::string(port_prefix) + std::to_string(port));
  }
  if (config_.stderr_script) write(Stream::err, expand_port(*config_.stderr_script, port));
  if (config_.invalid_utf8) {
    line(Stream::out, "before invalid utf-8");
    line(Stream::out, "bad \xC3\x28 byte");
    line(Stream::out, "after invalid utf-8");
  }

  if (config_.flood_mib > 0) {
    if (config_.flood_stream == Stream::both) {
      // The stderr flood runs on its own thread alongside the stdout flood. It is joined before
      // state logging starts, because log_states never returns.
      std::thread err([this] { flood(Stream::err, config_.flood_mib); });
      flood(Stream::out, config_.flood_mib);
      err.join();
    } else {
      flood(config_.flood_stream, config_.flood_mib);
    }
  }
  if (config_.log_states) log_states(start_ns);
}

}  // namespace zelm::devworker
