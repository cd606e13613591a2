/*
 * Checks the status port parser against a table of accepted and refused lines, then drives bytes
 * through a real pipe into a standard-error reader thread and compares the log file with what the
 * reader should have written. The cases cover carriage returns, writes that split lines or
 * characters, invalid UTF-8, lines too long to hold and appending to a file that already has
 * content. The fixture's order matters: open the log, start the reader, write, close the write
 * end, drop the test's own log reference, wait for the threads to end, and only then read the
 * file. A last test expects opening to refuse a missing directory, a symbolic link or a FIFO.
 */
#include "supervisor/output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "supervisor/threads.hpp"
#include "text/text.hpp"
#include "zelm/testing/supervisor_support.hpp"

namespace zelm::supervisor {
namespace {

using testing::read_file;
using testing::TempDir;

TEST(ParseStatusPortLine, AcceptsAndRefusesAnnouncements) {
  struct Row {
    std::string line;
    std::optional<std::uint16_t> port;
  };
  // Leading zeros and one "+" are accepted. Case, text before the prefix and a space before "="
  // are refused. The check inside the digit loop refuses an overlong number as soon as it passes
  // 65535, before it could wrap. The row with U+3000 and U+2029 expects trimming to cover
  // non-ASCII white space too.
  const Row rows[] = {
      {"RAVILO_STATUS_PORT=8123", 8123},
      {"RAVILO_STATUS_PORT=+8123", 8123},
      {"RAVILO_STATUS_PORT=08123", 8123},
      {"   RAVILO_STATUS_PORT=8123", 8123},
      {"RAVILO_STATUS_PORT=8123 \t ", 8123},
      {"RAVILO_STATUS_PORT=   8123", 8123},
      {"\u3000RAVILO_STATUS_PORT=\u00a08123\u2029", 8123},
      {"RAVILO_STATUS_PORT=1", 1},
      {"RAVILO_STATUS_PORT=65535", 65535},
      {"RAVILO_STATUS_PORT=0000000000000065535", 65535},
      {"RAVILO_STATUS_PORT=0", std::nullopt},
      {"RAVILO_STATUS_PORT=000", std::nullopt},
      {"RAVILO_STATUS_PORT=65536", std::nullopt},
      {"RAVILO_STATUS_PORT=99999999999999999999999", std::nullopt},
      {"RAVILO_STATUS_PORT=-1", std::nullopt},
      {"RAVILO_STATUS_PORT=80a", std::nullopt},
      {"RAVILO_STATUS_PORT=8 0", std::nullopt},
      {"RAVILO_STATUS_PORT=", std::nullopt},
      {"RAVILO_STATUS_PORT=  ", std::nullopt},
      {"RAVILO_STATUS_PORT=+", std::nullopt},
      {"RAVILO_STATUS_PORT=-", std::nullopt},
      {"RAVILO_STATUS_PORT=++8", std::nullopt},
      {"RAVILO_STATUS_PORT=+-8", std::nullopt},
      {"RAVILO_STATUS_PORT=\xd9\xa1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
      {"ravilo_status_port=8123", std::nullopt},
      {"port: RAVILO_STATUS_PORT=8123", std::nullopt},
      {"RAVILO_STATUS_PORT =8123", std::nullopt},
      {"RAVILO_STATUS_PORT", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(parse_status_port_line(row.line), row.port);
  }
}

// Feeds bytes through a real pipe into a standard-error reader and returns
// what the log file holds once the reader has ended.
class LogReaderTest : public ::testing::Test {
 protected:
  // LogFile::open appends, so every call adds to whatever out.log already holds; callers that run
  // several rows remove the file between them.
  std::string run_reader(const std::vector<std::string>& writes) {
    auto log = LogFile::open(dir_.path() / "out.log");
    EXPECT_TRUE(log.has_value());
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    // The reader gets its own copy of the shared pointer, so the file stays open after the test
    // lets go of its copy.
    EXPECT_TRUE(start_log_reader(std::move(read_end), *log).has_value());
    for (const auto& chunk : writes) {
      std::string_view rest = chunk;
      while (!rest.empty()) {
        const ssize_t n = ::write(write_end.get(), rest.data(), rest.size());
        // Once the reader stops at invalid UTF-8 and closes the read end, writes fail with EPIPE
        // instead of raising SIGPIPE, because SetUp ignores that signal.
        if (n <= 0) break;  // the reader ended and closed its end
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    // Closing the write end makes the reader's next read return 0, which logs the last line even
    // when it has no line feed.
    write_end.reset();
    log->reset();
    // The file is read only after the reader thread has ended, so every append has been written.
    EXPECT_TRUE(wait_for_threads_ended(testing::kWait));
    return read_file(dir_.path() / "out.log");
  }

  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }

  TempDir dir_;
};

TEST_F(LogReaderTest, LinesAreLoggedWithOneLineFeedEach) {
  struct Row {
    const char* name;
    std::vector<std::string> writes;
    std::string log;
  };
  // At 300000 bytes the line is bigger than the 131072-byte read buffer but below the 1 MiB cap,
  // so it spans several reads and is still logged whole.
  const std::string long_line(300000, 'x');  // spans several reads of the pipe
  // Only the one carriage return just before a line feed is dropped ("a\rb\r\r\n" keeps "a\rb\r").
  // Bytes split across writes are checked only once the line is complete. At the first invalid
  // line, that line and everything after it are lost.
  const Row rows[] = {
      {"plain lines", {"one\ntwo\n"}, "one\ntwo\n"},
      {"carriage return before the feed is dropped", {"dos\r\nunix\n"}, "dos\nunix\n"},
      {"only a final carriage return is dropped", {"a\rb\r\r\n"}, "a\rb\r\n"},
      {"empty lines stay", {"\n\nx\n"}, "\n\nx\n"},
      {"last piece without a feed counts", {"one\ntail"}, "one\ntail\n"},
      {"line split across writes", {"hel", "lo\nwor", "ld\n"}, "hello\nworld\n"},
      {"carriage return and feed split across writes", {"x\r", "\n"}, "x\n"},
      {"a long line", {long_line + "\nend\n"}, long_line + "\nend\n"},
      {"UTF-8 kept", {"caf\xc3\xa9\n"}, "caf\xc3\xa9\n"},
      {"invalid UTF-8 ends the reader", {"good\nbad\xff\nlater\n"}, "good\n"},
      {"a character split across writes", {"\xe2\x82", "\xac\n"}, "\xe2\x82\xac\n"},
      {"invalid final piece is not logged", {"ok\n\xc3"}, "ok\n"},
      {"nothing at all", {}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run_reader(row.writes), row.log);
    // Without this removal, each row would append to the previous row's log.
    std::filesystem::remove(dir_.path() / "out.log");
  }
}

// Splits a log into its lines (without their line feeds).
std::vector<std::string> log_lines(const std::string& log) {
  // Text after the last line feed is not returned; the reader always ends each logged line with
  // one.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < log.size()) {
    const std::size_t feed = log.find('\n', start);
    if (feed == std::string::npos) break;
    lines.push_back(log.substr(start, feed - start));
    start = feed + 1;
  }
  return lines;
}

// Each row writes over 3 MiB without a line feed, in 64 KiB writes. The reader must then log it in
// pieces, and "\r\nnext\n" checks that the final piece still loses its carriage return and the
// next line comes through whole.
TEST_F(LogReaderTest, AnOverlongLineIsLoggedInPiecesThatRejoinIntoIt) {
  struct Row {
    const char* name;
    std::string line;  // written without a line feed, in many writes, then "\r\n" and a short line
  };
  std::string accents;
  while (accents.size() < 3 * 1048576 + 7) accents += "\xc3\xa9";  // never cut inside a character
  const Row rows[] = {
      {"plain bytes", std::string(3 * 1048576 + 5, 'x')},
      {"two-byte characters", accents},
      {"carriage returns only, as a progress bar draws",
       [] {
         std::string bar;
         // Nearly every piece of this line contains carriage returns, which tests that piece_end
         // never leaves a carriage return alone at a cut.
         for (int i = 0; bar.size() < 3 * 1048576; ++i)
           bar += "\r" + std::to_string(i % 100) + "% [=====>    ]";
         return bar;
       }()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> writes;
    for (std::size_t at = 0; at < row.line.size(); at += 65536) writes.push_back(row.line.substr(at, 65536));
    writes.emplace_back("\r\nnext\n");
    const auto lines = log_lines(run_reader(writes));
    std::filesystem::remove(dir_.path() / "out.log");

    // Three pieces of at most about 1 MiB each, plus the "next" line, make at least four lines.
    ASSERT_GE(lines.size(), 4U) << "a line of over 3 MiB must come in at least three pieces";
    EXPECT_EQ(lines.back(), "next");
    std::string rejoined;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      // The bound allows one full read past the cap. For example, a partial line at 1048575 bytes
      // plus a 131072-byte read makes 1179647 bytes, and piece_end cuts at most that size minus
      // one.
      EXPECT_LE(lines[i].size(), 1048576U + 131072U) << "piece " << i;
      // piece_end steps back over UTF-8 continuation bytes (10xxxxxx), so no piece ends inside a
      // character.
      EXPECT_TRUE(text::is_valid_utf8(lines[i])) << "piece " << i;
      rejoined += lines[i];
    }
    // The reader adds one line feed after each piece, and log_lines removes it again. An exact
    // match therefore shows that no byte was lost or added at any cut.
    EXPECT_TRUE(rejoined == row.line) << "the pieces do not rejoin into the line";
  }
}

TEST_F(LogReaderTest, AppendGoesToTheEndOfAnExistingFile) {
  // The existing content is kept because the log is opened with O_APPEND.
  testing::write_file(dir_.path() / "out.log", "header\n");
  EXPECT_EQ(run_reader({"line\n"}), "header\nline\n");
}

TEST(LogFile, OpenFailures) {
  TempDir dir;
  auto missing = LogFile::open(dir.path() / "missing" / "x.log");
  ASSERT_FALSE(missing.has_value());
  // The message is the system's text for ENOENT; the missing directory is not created.
  EXPECT_EQ(missing.error().message, "No such file or directory");

  // Something planted at the log's name is never written through; a FIFO with no reader does not hang.
  const auto fifo = dir.path() / "fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto target = dir.path() / "elsewhere";
  testing::write_file(target, "kept");
  const auto link = dir.path() / "link.log";
  std::filesystem::create_symlink(target, link);
  // Both paths are expected to be refused before any byte is written. The unchanged target shows
  // the link was not followed, and opening the FIFO returns at once rather than waiting for a
  // reader.
  for (const auto& planted : {link, fifo}) {
    SCOPED_TRACE(planted.filename().string());
    auto log = LogFile::open(planted);
    ASSERT_FALSE(log.has_value());
    EXPECT_EQ(log.error().message, "not a regular file");
  }
  EXPECT_EQ(read_file(target), "kept");
}

}  // namespace
}  // namespace zelm::supervisor
