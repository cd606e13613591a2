// Runs the built worker as a child process and checks the contract from the
// outside: port line, token, replies and faults, shutdown and exit faults.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "output.hpp"
#include "zelm/testing/files.hpp"
#include "zelm/testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;
using zelm::testing::read_file;
using zelm::testing::TempDir;

// Bounds every wait on pipe text and on child exit, so a silent or hung worker fails the test
// instead of blocking it.
constexpr auto deadline_span = 10s;

// Collects everything a pipe delivers until its end.
class PipeReader {
 public:
  // The reading thread starts at construction and owns the descriptor from then on.
  explicit PipeReader(int fd) : thread_([this, fd] { run(fd); }) {}
  // Joining blocks until the pipe reports end of stream, so every writer of the pipe must be gone
  // first.
  ~PipeReader() { thread_.join(); }

  // Waits until `pred(text)` holds or the stream ended; returns the text seen.
  template <typename Pred>
  std::string wait_for(Pred pred) {
    // The predicate is checked under the mutex against all text gathered so far. On timeout the
    // text is still returned, so callers must check it themselves.
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, std::chrono::steady_clock::now() + deadline_span,
                   [&] { return ended_ || pred(text_); });
    return text_;
  }

  std::string wait_for_end() {
    // A predicate that never holds makes the wait last until end of stream or the deadline.
    return wait_for([](const std::string&) { return false; });
  }

 private:
  void run(int fd) {
    char buffer[65536];
    while (true) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      // A read interrupted by a signal is retried. Any other failure counts as end of stream, the
      // same as zero bytes.
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      if (n <= 0) {
        ended_ = true;
        cv_.notify_all();
        break;
      }
      // Each chunk is appended under the lock and waiters are woken, so wait_for sees lines split
      // across reads as one growing string.
      text_.append(buffer, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
    ::close(fd);
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::string text_;
  bool ended_ = false;
  std::thread thread_;
};

class Worker {
 public:
  // Descriptors the test process itself may have inherited are closed in the
  // child unless `inherit_extra_fds` asks to keep them.
  explicit Worker(const Env& env, bool inherit_extra_fds = false) {
    // All three pipes are created close-on-exec so the parent's ends never reach the child. dup2
    // onto descriptors 0 to 2 clears that flag for the child's copies.
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // Descriptors from 3 upward are closed in the child, so the worker starts with only the
    // standard three unless the test asks otherwise.
    if (!inherit_extra_fds) posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The strings stay alive until posix_spawn returns, because envp points into their buffers.
    std::vector<std::string> strings;
    for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string program = DEVWORKER_BIN;
    char* argv[] = {program.data(), nullptr};
    // Spawn failures only record a test failure; construction carries on with pid_ still at -1.
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The child's pipe ends are closed in the parent first, so the readers see end of stream when
    // the child exits and closing stdin_ gives the child end of input.
    stdin_ = in[1];
    out_.emplace(out[0]);
    err_.emplace(err[0]);
    // waitpid runs on its own thread, retrying after signal interrupts, and publishes the status
    // under the mutex so wait_exit and has_exited can poll it.
    waiter_ = std::thread([this] {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      std::lock_guard lock(mutex_);
      status_ = status;
      cv_.notify_all();
    });
  }

  // Teardown order matters: the child is killed if it is still running, so its pipes close. Only
  // then can the reader threads reach end of stream, and destroying the readers joins those
  // threads.
  ~Worker() {
    if (!has_exited()) ::kill(pid_, SIGKILL);
    waiter_.join();
    close_stdin();
    out_.reset();
    err_.reset();
  }

  void write_stdin(const std::string& text) {
    // The whole text must go out in a single write, or the test stops there.
    ASSERT_EQ(::write(stdin_, text.data(), text.size()), ssize_t(text.size()));
  }

  void close_stdin() {
    // Safe to call twice, because the descriptor is reset to -1 after closing.
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  PipeReader& out() { return *out_; }
  PipeReader& err() { return *err_; }
  pid_t pid() const { return pid_; }

  // The announced port, or 0 when none was seen before the deadline.
  std::uint16_t port() {
    // Waits until the marker line is complete, so the port digits are never read half written.
    std::string text = out_->wait_for([](const std::string& t) {
      auto at = t.find("RAVILO_STATUS_PORT=");
      return at != std::string::npos && t.find('\n', at) != std::string::npos;
    });
    auto at = text.find("RAVILO_STATUS_PORT=");
    if (at == std::string::npos) return 0;
    // Skips the 19-character marker; stoul stops at the newline, and a marker with no digits makes
    // stoul throw.
    return static_cast<std::uint16_t>(std::stoul(text.substr(at + 19)));
  }

  // The wait status once the process ended, or nothing at the deadline.
  std::optional<int> wait_exit(std::chrono::steady_clock::duration span = deadline_span) {
    std::unique_lock lock(mutex_);
    // Returns as soon as the waiter thread has stored a status, or the empty status at the
    // deadline.
    cv_.wait_until(lock, std::chrono::steady_clock::now() + span, [&] { return status_.has_value(); });
    return status_;
  }

 private:
  bool has_exited() {
    std::lock_guard lock(mutex_);
    return status_.has_value();
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::optional<PipeReader> out_;
  std::optional<PipeReader> err_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<int> status_;
  std::thread waiter_;
};

struct Exchange {
  std::string bytes;
  int error = 0;  // errno of the read that ended the exchange; 0 for a normal close
};

// Sends one request over loopback and reads until the peer closes, fails or the receive timeout
// passes. A failed connect leaves the bytes empty and records the errno.
Exchange roundtrip(std::uint16_t port, const std::string& request, int read_timeout_ms = 10000) {
  Exchange result;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    result.error = errno;
    ::close(fd);
    return result;
  }
  // Splits milliseconds into seconds and microseconds, e.g. 200 becomes {0, 200000}. When this
  // timeout runs out, recv fails with EAGAIN, which the silent-worker test expects.
  timeval tv{read_timeout_ms / 1000, (read_timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char buffer[4096];
  while (true) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      result.bytes.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A receive error ends the loop but keeps whatever bytes came before it, which the
    // reset-after-reply case relies on.
    if (n < 0) result.error = errno;
    break;
  }
  ::close(fd);
  return result;
}

// Lower-case hex of length 64, matching what the environment report checks as length and lowerHex.
constexpr const char* token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string get_status(std::uint16_t port, const std::string& auth = std::string("Bearer ") + token) {
  std::string head = "GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // An empty auth string leaves out the Authorization header entirely.
  if (!auth.empty()) head += "Authorization: " + auth + "\r\n";
  return head + "Connection: close\r\nAccept: application/json\r\n\r\n";
}

std::string post(std::uint16_t port, const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\nAccept: application/json\r\n\r\n" + body;
}

std::string chat_body(const std::string& text) {
  // Produces a single user message, {"messages":[{"role":"user","content":text}]}.
  return nlohmann::json{{"messages", {{{"role", "user"}, {"content", text}}}}}.dump();
}

std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

std::string body_of(const std::string& reply) {
  auto at = reply.find("\r\n\r\n");
  // A reply with no blank line after its headers yields an empty body.
  return at == std::string::npos ? std::string{} : reply.substr(at + 4);
}

// The worker's chunked body, decoded the plain way.
std::string unchunk(std::string body) {
  std::string out;
  while (true) {
    auto eol = body.find("\r\n");
    if (eol == std::string::npos) return "<no size line>";
    std::size_t size = std::stoul(body.substr(0, eol), nullptr, 16);
    if (size == 0) return out;
    out += body.substr(eol + 2, size);
    body.erase(0, eol + 2 + size + 2);
  }
}

Env base_env(Env extra = {}) {
  // emplace leaves an existing status-token entry in extra unchanged.
  extra.emplace("SIDECAR_STATUS_TOKEN", token);
  return extra;
}

TEST(WorkerProcess, AnnouncesPortServesStatusWithTokenAndExitsOnShutdown) {
  TempDir dir;
  Worker w(base_env({{"DEVWORKER_EXIT_STAMP", (dir.path() / "stamp").string()}}));
  const auto port = w.port();
  ASSERT_NE(port, 0);
  // The first complete stdout line must be exactly the port line, with nothing printed before it.
  EXPECT_EQ(w.out().wait_for([](const std::string& t) { return t.find('\n') != std::string::npos; }),
            "RAVILO_STATUS_PORT=" + std::to_string(port) + "\n");

  auto ok = roundtrip(port, get_status(port));
  EXPECT_EQ(ok.error, 0);
  EXPECT_EQ(status_line(ok.bytes), "HTTP/1.1 200 OK");
  auto status = nlohmann::json::parse(body_of(ok.bytes));
  EXPECT_EQ(status["state"], "IDLE");
  EXPECT_TRUE(status["jobsCompleted"].is_number_unsigned());
  EXPECT_TRUE(status["tokensProduced"].is_number_unsigned());
  EXPECT_TRUE(status["uptimeMs"].is_number_unsigned());
  EXPECT_TRUE(status["wallet"]["recent"].is_array());

  struct Row {
    const char* name;
    std::string auth;
  };
  for (const Row& row :
       {Row{"no header", ""}, Row{"wrong token", "Bearer nope"}, Row{"token without scheme", token},
        Row{"lower-case scheme", std::string("bearer ") + token}}) {
    SCOPED_TRACE(row.name);
    auto refused = roundtrip(port, get_status(port, row.auth));
    EXPECT_EQ(status_line(refused.bytes), "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(body_of(refused.bytes),
              R"({"error":{"code":"UNAUTHORIZED","message":"A valid bearer token is required."}})");
  }

  w.write_stdin("shutdown\n");
  auto exit = w.wait_exit();
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(WIFEXITED(*exit));
  EXPECT_EQ(WEXITSTATUS(*exit), 0);
  // The exit stamp holds the child's pid and one number.
  EXPECT_THAT(read_file(dir.path() / "stamp"),
              ::testing::MatchesRegex(std::to_string(w.pid()) + " [0-9]+\n"));
}

TEST(WorkerProcess, WorkerWithoutTokenAcceptsNobody) {
  Worker w({});
  const auto port = w.port();
  ASSERT_NE(port, 0);
  // With no token configured, even an empty bearer value is refused.
  EXPECT_EQ(status_line(roundtrip(port, get_status(port, "Bearer ")).bytes), "HTTP/1.1 401 Unauthorized");
}

TEST(WorkerProcess, StopsOnLinesAndEndOfInput) {
  struct Row {
    const char* name;
    std::string input;
    bool close;
  };
  // Covers a stop line ending in CR LF after another line, plain end of input, and a stop word
  // split across two writes.
  for (const Row& row : {Row{"shutdown with CR LF", "hello\r\nshutdown\r\n", false},
                         Row{"end of input", "", true}, Row{"shutdown split across writes", "shut", false}}) {
    SCOPED_TRACE(row.name);
    Worker w(base_env());
    ASSERT_NE(w.port(), 0);
    w.write_stdin(row.input);
    if (row.input == "shut") w.write_stdin("down\n");
    if (row.close) w.close_stdin();
    auto exit = w.wait_exit();
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(WIFEXITED(*exit) && WEXITSTATUS(*exit) == 0);
  }
}

TEST(WorkerProcess, IgnoresShutdownWhenAsked) {
  Worker w(base_env({{"DEVWORKER_IGNORE_SHUTDOWN", "1"}}));
  const auto port = w.port();
  ASSERT_NE(port, 0);
  w.write_stdin("shutdown\n");
  w.close_stdin();
  // Still serving after both: its answer comes after the stop line was read.
  EXPECT_EQ(status_line(roundtrip(port, get_status(port)).bytes), "HTTP/1.1 200 OK");
  // The destructor then kills the worker, which is still running.
  EXPECT_FALSE(w.wait_exit(200ms).has_value());
}

// The exit delays are chosen by launch number from the counter file. Launches 1 and 2 exit with
// code 3 after 10 and 20 ms, while the third gets "-" and keeps serving. The file then holds 3.
TEST(WorkerProcess, ScheduledExitsFollowTheLaunchCounter) {
  TempDir dir;
  Env env = base_env({{"DEVWORKER_EXIT_AFTER_MS", "10,20,-"},
                      {"DEVWORKER_EXIT_CODE", "3"},
                      {"DEVWORKER_COUNTER_FILE", (dir.path() / "count").string()}});
  for (int launch = 1; launch <= 2; ++launch) {
    SCOPED_TRACE(launch);
    Worker w(env);
    auto exit = w.wait_exit();
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(WIFEXITED(*exit));
    EXPECT_EQ(WEXITSTATUS(*exit), 3);
  }
  Worker third(env);
  const auto port = third.port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(status_line(roundtrip(port, get_status(port)).bytes), "HTTP/1.1 200 OK");
  EXPECT_EQ(read_file(dir.path() / "count"), "3\n");
}

TEST(WorkerProcess, StampsStartAndExitOnTheMonotonicClock) {
  TempDir dir;
  Env env = base_env({{"DEVWORKER_EXIT_AFTER_MS", "30"},
                      {"DEVWORKER_START_STAMP", (dir.path() / "start").string()},
                      {"DEVWORKER_EXIT_STAMP", (dir.path() / "exit").string()}});
  pid_t pid = 0;
  {
    Worker w(env);
    pid = w.pid();
    ASSERT_TRUE(w.wait_exit().has_value());
  }
  std::istringstream start(read_file(dir.path() / "start"));
  std::istringstream exit(read_file(dir.path() / "exit"));
  pid_t start_pid = 0, exit_pid = 0;
  std::uint64_t start_ns = 0, exit_ns = 0;
  ASSERT_TRUE(start >> start_pid >> start_ns);
  ASSERT_TRUE(exit >> exit_pid >> exit_ns);
  EXPECT_EQ(start_pid, pid);
  EXPECT_EQ(exit_pid, pid);
  // Subtracts the two stamp nanosecond values; the 30 ms delay is 30,000,000 ns.
  EXPECT_GE(exit_ns - start_ns, 30'000'000u);
}

TEST(WorkerProcess, DelayedChatDoesNotHoldUpStatus) {
  Worker w(base_env({{"DEVWORKER_CHAT_DELAY_MS", "3000"}}));
  const auto port = w.port();
  ASSERT_NE(port, 0);
  std::atomic<bool> chat_done = false;
  std::thread chat([&] {
    auto reply = roundtrip(port, post(port, "/chat", chat_body("slow")));
    EXPECT_EQ(status_line(reply.bytes), "HTTP/1.1 200 OK");
    chat_done = true;
  });
  // The status reply arrives while the 3 s chat reply is still pending, so the two requests are
  // served concurrently.
  EXPECT_EQ(status_line(roundtrip(port, get_status(port)).bytes), "HTTP/1.1 200 OK");
  EXPECT_FALSE(chat_done.load());
  chat.join();
}

TEST(WorkerProcess, ExitsBySignalWhenAsked) {
  Worker w(base_env({{"DEVWORKER_EXIT_AFTER_MS", "0"}, {"DEVWORKER_EXIT_SIGNAL", "9"}}));
  auto exit = w.wait_exit();
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(WIFSIGNALED(*exit));
  EXPECT_EQ(WTERMSIG(*exit), SIGKILL);
}

TEST(WorkerProcess, ReportsOnlyTheDescriptorsItInherited) {
  TempDir dir;
  const auto report = dir.path() / "fds";
  {
    Worker w(base_env({{"DEVWORKER_FD_REPORT", report.string()}}));
    ASSERT_NE(w.port(), 0);
  }
  // With descriptors from 3 upward closed at spawn, the report lists only the standard three.
  EXPECT_THAT(read_file(report), ::testing::MatchesRegex("devworker pid=[0-9]+ fds=0,1,2\n"));

  // A descriptor left open across exec shows up.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  {
    // "-" sends the report to stderr. Inheritance is kept here, so the descriptor opened above
    // must appear among any others the test process holds.
    Worker w(base_env({{"DEVWORKER_FD_REPORT", "-"}}), true);
    EXPECT_THAT(w.err().wait_for([](const std::string& t) { return t.find('\n') != std::string::npos; }),
                ::testing::MatchesRegex("devworker pid=[0-9]+ fds=0,1,2(,[0-9]+)*," + std::to_string(leaked) +
                                        "(,[0-9]+)*\n"));
  }
  ::close(leaked);
}

TEST(WorkerProcess, ReportsItsEnvironmentWithoutSecrets) {
  TempDir dir;
  const auto report = dir.path() / "env";
  {
    Worker w(base_env({{"DEVWORKER_ENV_REPORT", report.string()},
                       {"ENROLL_TOKEN", "enroll-secret"},
                       {"DEVICE_KEY_PATH", (dir.path() / "device-key.json").string()},
                       {"SIDECAR_CONTROL_STDIN", "1"}}));
    ASSERT_NE(w.port(), 0);
  }
  const std::string text = read_file(report);
  EXPECT_EQ(text.find(token), std::string::npos);
  EXPECT_EQ(text.find("enroll-secret"), std::string::npos);
  // The report must parse as JSON and contain neither the status token nor the enrollment token
  // value.
  auto line = nlohmann::json::parse(text);
  EXPECT_EQ(line["launch"], 1);
  EXPECT_EQ(line["args"], 0);
  EXPECT_EQ(line["statusToken"]["length"], 64);
  EXPECT_EQ(line["statusToken"]["lowerHex"], true);
  // The token is described only by its length, case, a 16-character digest and, for the enrollment
  // token, its presence.
  EXPECT_EQ(line["statusToken"]["digest"].get<std::string>().size(), 16u);
  EXPECT_EQ(line["enrollToken"], true);
  EXPECT_EQ(line["vars"], (nlohmann::json{{"DEVICE_KEY_PATH", (dir.path() / "device-key.json").string()},
                                          {"SIDECAR_CONTROL_STDIN", "1"}}));
  // Every name, sorted, and none of the values.
  EXPECT_EQ(line["names"], nlohmann::json({"DEVICE_KEY_PATH", "DEVWORKER_ENV_REPORT", "ENROLL_TOKEN",
                                           "SIDECAR_CONTROL_STDIN", "SIDECAR_STATUS_TOKEN"}));
  // Started here with posix_spawn: nothing ties it to this process.
  EXPECT_EQ(line["parentDeathSignal"], 0);
}

TEST(WorkerProcess, EnrollmentWritesBothCredentialFilesButNeverTheToken) {
  TempDir dir;
  const auto key = dir.path() / "data" / "device-key.json";
  {
    Worker w(base_env({{"ENROLL_TOKEN", "enroll-secret-123"}, {"DEVICE_KEY_PATH", key.string()}}));
    ASSERT_NE(w.port(), 0);
  }
  for (const auto& file : {key, dir.path() / "data" / "refresh-token"}) {
    SCOPED_TRACE(file.string());
    ASSERT_TRUE(std::filesystem::is_regular_file(file));
    // Both credential files must be readable and writable by the owner only.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::string content = read_file(file);
    EXPECT_FALSE(content.empty());
    EXPECT_EQ(content.find("enroll-secret-123"), std::string::npos);
  }
  // The missing data directory is created, and it ends up holding exactly the two credential
  // files.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "data"), {}), 2);

  TempDir other;
  {
    Worker w(base_env({{"DEVICE_KEY_PATH", (other.path() / "device-key.json").string()}}));
    ASSERT_NE(w.port(), 0);
  }
  // Without an enrollment token, nothing is written next to the key path.
  EXPECT_TRUE(std::filesystem::is_empty(other.path()));
}

TEST(WorkerProcess, WritesScriptedAndFaultyOutput) {
  struct Row {
    const char* name;
    Env env;
    std::string out;  // with {port} for the real port
    std::string err;
  };
  const std::vector<Row> rows = {
      {"crlf port line", {{"DEVWORKER_CRLF", "1"}}, "RAVILO_STATUS_PORT={port}\r\n", ""},
      {"scripted lines",
       {{"DEVWORKER_STDOUT_SCRIPT", R"(RAVILO_STATUS_PORT=1\nx\x41\t \\\n RAVILO_STATUS_PORT= +{port} \r\n)"},
        {"DEVWORKER_STDERR_SCRIPT", R"(to stderr\n)"}},
       "RAVILO_STATUS_PORT=1\nxA\t \\\n RAVILO_STATUS_PORT= +{port} \r\n",
       "to stderr\n"},
      {"invalid utf-8",
       {{"DEVWORKER_INVALID_UTF8", "1"}},
       "RAVILO_STATUS_PORT={port}\nbefore invalid utf-8\nbad \xC3\x28 byte\nafter invalid utf-8\n",
       ""},
      {"no port", {{"DEVWORKER_NO_PORT", "1"}}, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Env env = base_env(row.env);
    // Every row exits on its own after 300 ms with code 0, so both pipes end and wait_for_end
    // returns the full output.
    env["DEVWORKER_EXIT_AFTER_MS"] = "300";
    env["DEVWORKER_EXIT_CODE"] = "0";
    Worker w(env);
    const std::string out = w.out().wait_for_end();
    const std::string err = w.err().wait_for_end();
    ASSERT_TRUE(w.wait_exit().has_value());
    std::string expected = row.out;
    if (auto at = expected.find("{port}"); at != std::string::npos) {
      // The last marker is searched because the scripted row prints an earlier marker with the
      // value 1. The digits found after it replace the 6-character placeholder.
      auto line_at = out.rfind("RAVILO_STATUS_PORT=");
      auto digits_at = out.find_first_of("0123456789", line_at);
      auto digits_end = out.find_first_not_of("0123456789", digits_at);
      expected.replace(at, 6, out.substr(digits_at, digits_end - digits_at));
    }
    EXPECT_EQ(out, expected);
    EXPECT_EQ(err, row.err);
  }
}

TEST(WorkerProcess, FloodsExactLines) {
  Worker w(base_env(
      {{"DEVWORKER_FLOOD_MIB", "1"}, {"DEVWORKER_FLOOD_STREAM", "both"}, {"DEVWORKER_NO_PORT", "1"}}));
  // One MiB per stream in 128-byte lines gives 8,192 lines, indexed 0 to 8,191. Each line is 13
  // characters of prefix, a 10-digit index, a space, 103 x's and a newline.
  const std::string err = w.err().wait_for([](const std::string& t) { return t.size() >= 1024 * 1024; });
  const std::string out = w.out().wait_for([](const std::string& t) { return t.size() >= 1024 * 1024; });
  ASSERT_EQ(err.size(), 1024u * 1024u);
  ASSERT_EQ(out.size(), 1024u * 1024u);
  EXPECT_EQ(err.substr(0, 128), "flood stderr 0000000000 " + std::string(103, 'x') + "\n");
  EXPECT_EQ(out.substr(out.size() - 128), "flood stdout 0000008191 " + std::string(103, 'x') + "\n");
  std::string expected;
  for (std::uint64_t i = 0; i < 8192; ++i) expected += zelm::devworker::flood_line("stdout", i, false);
  // Comparing with EXPECT_TRUE keeps a failure from printing both one-megabyte strings.
  EXPECT_TRUE(out == expected);
  w.write_stdin("shutdown\n");
  ASSERT_TRUE(w.wait_exit().has_value());
}

TEST(WorkerProcess, ChatCountsTheDailyAllowance) {
  Worker w(base_env({{"DEVWORKER_CHAT_LIMIT", "2"}}));
  const auto port = w.port();
  ASSERT_NE(port, 0);
  struct Row {
    std::string status;
    std::string body;
  };
  // With a limit of 2, replies report 1 and then 0 remaining, and the third request gets 429. The
  // echo keeps the non-ASCII text intact.
  const std::vector<Row> rows = {
      {"HTTP/1.1 200 OK", R"({"output":"You said: grüße","remaining":1,"limit":2})"},
      {"HTTP/1.1 200 OK", R"({"output":"You said: grüße","remaining":0,"limit":2})"},
      {"HTTP/1.1 429 Too Many Requests",
       R"({"error":{"code":"WORKER_CHAT_LIMIT_REACHED","message":"Today's free messages are used up. It resets at midnight UTC."}})"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    auto reply = roundtrip(port, post(port, "/chat", chat_body("grüße")));
    EXPECT_EQ(status_line(reply.bytes), rows[i].status);
    EXPECT_EQ(body_of(reply.bytes), rows[i].body);
  }
  // A conversation without a user message is rejected with 400.
  auto invalid = roundtrip(port, post(port, "/chat", R"({"messages":[{"role":"system","content":"x"}]})"));
  EXPECT_EQ(status_line(invalid.bytes), "HTTP/1.1 400 Bad Request");
}

TEST(WorkerProcess, ForcedRepliesReplaceTheSimulatedOnes) {
  // Each environment value replaces the simulated reply for its route, both the status code and
  // the body.
  Worker w(base_env({{"DEVWORKER_CHAT_STATUS", "503"},
                     {"DEVWORKER_CHAT_BODY", R"({"error":{"code":"NO_SESSION"}})"},
                     {"DEVWORKER_REVOKE_STATUS", "204"},
                     {"DEVWORKER_STATUS_BODY", R"({"state":"IDLE"})"}}));
  const auto port = w.port();
  ASSERT_NE(port, 0);
  auto chat = roundtrip(port, post(port, "/chat", chat_body("hi"))).bytes;
  EXPECT_EQ(status_line(chat), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(body_of(chat), R"({"error":{"code":"NO_SESSION"}})");
  auto revoke = roundtrip(port, post(port, "/revoke", "")).bytes;
  EXPECT_EQ(status_line(revoke), "HTTP/1.1 204 No Content");
  EXPECT_EQ(body_of(revoke), "");
  auto status = roundtrip(port, get_status(port)).bytes;
  EXPECT_EQ(status_line(status), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(status), R"({"state":"IDLE"})");
}

TEST(WorkerProcess, TransportFaults) {
  struct Row {
    const char* name;
    Env env;
    std::function<void(const Exchange&)> check;
  };
  auto valid_status = [](const std::string& body) {
    // Parsing without exceptions returns a discarded value on bad JSON, so the check fails instead
    // of throwing.
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << body;
    EXPECT_TRUE(parsed.contains("state"));
  };
  const std::vector<Row> rows = {
      {"chunked",
       {{"DEVWORKER_CHUNKED", "1"}, {"DEVWORKER_CHUNK_SIZE", "7"}},
       [&](const Exchange& e) {
         EXPECT_EQ(e.error, 0);
         // A chunked reply must carry no Content-Length header, and its 7-byte chunks must
         // reassemble into valid status JSON.
         EXPECT_NE(e.bytes.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
         EXPECT_EQ(e.bytes.find("Content-Length"), std::string::npos);
         valid_status(unchunk(body_of(e.bytes)));
       }},
      {"oversized",
       {{"DEVWORKER_REPLY_TOTAL_BYTES", "65537"}},
       [&](const Exchange& e) {
         EXPECT_EQ(e.error, 0);
         // The whole exchange, headers included, must be exactly 65,537 bytes while still carrying
         // a parseable body.
         EXPECT_EQ(e.bytes.size(), 65537u);
         valid_status(body_of(e.bytes));
       }},
      {"slow bytes",
       {{"DEVWORKER_BYTE_DELAY_MS", "1"}, {"DEVWORKER_REPLY_DELAY_MS", "50"}},
       [&](const Exchange& e) {
         EXPECT_EQ(e.error, 0);
         valid_status(body_of(e.bytes));
       }},
      {"reset before reply",
       {{"DEVWORKER_RESET", "before-reply"}},
       [&](const Exchange& e) {
         // A reset before the reply leaves the client with ECONNRESET and no bytes at all.
         EXPECT_EQ(e.error, ECONNRESET);
         EXPECT_EQ(e.bytes, "");
       }},
      {"reset after reply",
       {{"DEVWORKER_RESET", "after-reply"}},
       [&](const Exchange& e) {
         EXPECT_EQ(e.error, ECONNRESET);
         EXPECT_EQ(status_line(e.bytes), "HTTP/1.1 200 OK");
         valid_status(body_of(e.bytes));
       }},
      {"faults limited to other routes",
       {{"DEVWORKER_RESET", "before-reply"}, {"DEVWORKER_FAULT_ROUTES", "chat,revoke"}},
       [&](const Exchange& e) {
         // The reset applies only to the listed routes, so status is answered normally.
         EXPECT_EQ(e.error, 0);
         valid_status(body_of(e.bytes));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Worker w(base_env(row.env));
    const auto port = w.port();
    ASSERT_NE(port, 0);
    row.check(roundtrip(port, get_status(port)));
  }
}

TEST(WorkerProcess, SilentWorkerHoldsTheConnectionWithoutAnswering) {
  Worker w(base_env({{"DEVWORKER_SILENT", "1"}, {"DEVWORKER_FAULT_ROUTES", "status"}}));
  const auto port = w.port();
  ASSERT_NE(port, 0);
  // A 200 ms receive timeout turns the unanswered request into EAGAIN with no bytes.
  auto silent = roundtrip(port, get_status(port), 200);
  EXPECT_EQ(silent.error, EAGAIN);
  EXPECT_EQ(silent.bytes, "");
  // Other routes still answer meanwhile.
  EXPECT_EQ(status_line(roundtrip(port, post(port, "/revoke", "")).bytes), "HTTP/1.1 200 OK");
}

TEST(WorkerProcess, RefusesMalformedSettings) {
  // 300 is outside the 0 to 255 range, so the worker exits with code 2 and prints one line on
  // stderr.
  Worker w(base_env({{"DEVWORKER_EXIT_CODE", "300"}}));
  auto exit = w.wait_exit();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(WEXITSTATUS(*exit), 2);
  EXPECT_EQ(w.err().wait_for_end(), "devworker: DEVWORKER_EXIT_CODE: must be from 0 to 255\n");
}

}  // namespace
