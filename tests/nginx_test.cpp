// Our loopback client against an HTTP server nobody here wrote: nginx from
// the distribution, started on 127.0.0.1 with its own prefix and config,
// serves a worker status document once as a plain reply and once chunked.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/http.hpp"
#include "revoke/revoke.hpp"
#include "status/status.hpp"
#include "stdio_client.hpp"
#include "zelm/testing/loopback.hpp"

namespace zelm::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fixed path of the distribution's nginx; SetUp fails the test when it is missing, and the same
// path is both the program spawned and its argv[0].
constexpr const char* nginx_binary = "/usr/sbin/nginx";

// The worker state is filled in by nginx's substitution filter on the
// chunked route, which also makes the length unknown in advance.
const std::string status_document =
    R"({"state":"@STATE@","jobId":"job-7","model":"lfm3","jobsCompleted":3,"tokensProduced":360,)"
    R"("uptimeMs":18000,"wallet":{"currency":"ZELM","spendable":false,"beta":true,"balanceUnits":575,)"
    R"("todayEarnedUnits":75,"lifetimeEarnedUnits":575,"recent":[{"id":"evt-4","kind":"job_reward",)"
    R"("amountUnits":25,"jobId":"job-6","modelKey":"lfm3","createdAt":"2024-05-01T10:00:00Z"}]}})";

bool accepts(std::uint16_t port) {
  const int fd = connect_loopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The raw bytes of one exchange, sent exactly as the client sends them.
std::string raw_exchange(std::uint16_t port, const std::string& request) {
  // Returns an empty string when the connect fails or the request is not sent in full. Otherwise
  // it returns every byte received until the server closes, an error occurs, or a receive waits 5
  // s.
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  std::string reply;
  // MSG_NOSIGNAL keeps a send to a socket nginx has already closed from raising SIGPIPE. A short
  // send counts as failure and is not retried.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    // The time-out is set only after the send. It bounds each recv, so a server that kept the
    // connection open would end the read after 5 s instead of hanging.
    const timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    // The loop ends on 0 (orderly close) or -1 (time-out or error); either way the bytes already
    // appended are kept.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

// Each test gets its own nginx under a temporary prefix, with two servers on loopback ports.
// plain_ serves the document as stored; chunked_ passes it through a substitution. pid_ stays -1
// until a launch succeeds.
class Nginx : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ignored so that a write to a socket nginx has closed returns an error instead of ending the
    // test process.
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(fs::exists(nginx_binary)) << "nginx is required for this test (Debian package nginx-light)";
    // html is the server root, and temp holds every temp path the generated config names, so nginx
    // writes nothing outside this directory.
    fs::create_directories(dir_.path() / "html");
    fs::create_directories(dir_.path() / "temp");
    std::ofstream(dir_.path() / "html" / "status.json") << status_document;
    // A port picked here may be taken by someone else before nginx binds it;
    // then nginx exits and we try other ports.
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) launch(closed_port(), closed_port());
    // After five failed launches pid_ is still -1, and the error log explains why.
    ASSERT_GT(pid_, 0) << "nginx did not start; its log:\n" << error_log();
  }

  // Waiting for the exit reaps nginx and ensures it is gone before the fixture's temporary
  // directory is destroyed.
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);  // fast shutdown
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  // Returns an empty string if nginx never created the log.
  std::string error_log() const {
    std::ifstream in(dir_.path() / "error.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Rewrites the config on every attempt. daemon off and master_process off keep nginx as the
  // single spawned process, so the pid from posix_spawn is the server itself, and kill and waitpid
  // reach it. Only a success sets pid_, plain_ and chunked_.
  void launch(std::uint16_t plain, std::uint16_t chunked) {
    const fs::path d = dir_.path();
    const std::string temp = (d / "temp").string();
    // With a .json file and no mime types loaded, default_type makes the reply application/json.
    // sub_filter only acts on types listed in sub_filter_types, which is why that line is needed
    // for the substitution to happen.
    std::ofstream(d / "nginx.conf") << "daemon off;\n"
                                       "master_process off;\n"
                                       "worker_processes 1;\n"
                                       "pid "
                                    << (d / "nginx.pid").string() << ";\nerror_log "
                                    << (d / "error.log").string()
                                    << " info;\n"
                                       "events { worker_connections 32; }\n"
                                       "http {\n"
                                       "  access_log off;\n"
                                       "  client_body_temp_path "
                                    << temp << "/body;\n  proxy_temp_path " << temp
                                    << "/proxy;\n  fastcgi_temp_path " << temp
                                    << "/fastcgi;\n  uwsgi_temp_path " << temp << "/uwsgi;\n  scgi_temp_path "
                                    << temp << "/scgi;\n  default_type application/json;\n  root "
                                    << (d / "html").string()
                                    << ";\n"
                                       "  server {\n"
                                       "    listen 127.0.0.1:"
                                    << plain
                                    << ";\n"
                                       "    location = /status { try_files /status.json =404; }\n"
                                       "  }\n"
                                       "  server {\n"
                                       "    listen 127.0.0.1:"
                                    << chunked
                                    << ";\n"
                                       "    location = /status {\n"
                                       "      sub_filter_types application/json;\n"
                                       "      sub_filter '@STATE@' 'EXECUTING';\n"
                                       "      try_files /status.json =404;\n"
                                       "    }\n"
                                       "  }\n"
                                       "}\n";
    // The prefix ends in a slash so relative paths resolve inside the directory. -e sends errors
    // nginx hits before reading the config to the same log.
    const std::string conf = (d / "nginx.conf").string(), prefix = d.string() + "/",
                      log = (d / "error.log").string();
    std::vector<std::string> args = {nginx_binary, "-p", prefix, "-c", conf, "-e", log};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // nginx runs with an empty environment.
    char* envp[] = {nullptr};
    pid_t pid = -1;
    // A failed spawn leaves pid_ at -1, so SetUp's loop tries fresh ports.
    if (::posix_spawn(&pid, nginx_binary, nullptr, nullptr, argv.data(), envp) != 0) return;

    // Ready once both ports accept; gone if nginx exited (a port was taken).
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // If nginx has already exited, usually because it could not bind a port, it is reaped here
      // and the attempt is abandoned.
      if (::waitpid(pid, &status, WNOHANG) == pid) return;
      // Both listeners must be up, since each test may use either port.
      if (accepts(plain) && accepts(chunked)) {
        pid_ = pid;
        plain_ = plain;
        chunked_ = chunked;
        return;
      }
      // Nothing to wait on for a listener coming up in another process.
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t plain_ = 0;
  std::uint16_t chunked_ = 0;
};

// Mirrors status_document field by field. Only the state differs: the plain route keeps the
// literal placeholder, while the chunked route has it replaced with EXECUTING.
status::SidecarStatus expected_status(const std::string& state) {
  return {state,
          "job-7",
          "lfm3",
          3,
          360,
          18000,
          status::WalletSnapshot{"ZELM",
                                 false,
                                 true,
                                 575,
                                 75,
                                 575,
                                 {{"evt-4", "job_reward", 25, "job-6", "lfm3", "2024-05-01T10:00:00Z"}}}};
}

// The raw exchange first proves nginx answered with Content-Length and without chunking, so
// get_status is exercised on the length-delimited path.
TEST_F(Nginx, PlainReplyIsRead) {
  const std::string raw =
      raw_exchange(plain_, http::request_head(status::status_request(plain_, "tok", status::status_timeout)));
  ASSERT_NE(raw.find("\r\nContent-Length: "), std::string::npos) << raw;
  ASSERT_EQ(raw.find("chunked"), std::string::npos) << raw;

  const auto got = status::get_status(plain_, "tok", status::status_timeout);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, expected_status("@STATE@"));
}

// The raw check proves the reply really is chunked with no length, so the parsed result tests
// chunk decoding. The last line checks that the view built from it keeps the substituted state.
TEST_F(Nginx, ChunkedReplyIsDecoded) {
  const std::string raw = raw_exchange(
      chunked_, http::request_head(status::status_request(chunked_, "tok", status::status_timeout)));
  ASSERT_NE(raw.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << raw;
  ASSERT_EQ(raw.find("\r\nContent-Length: "), std::string::npos) << raw;

  const auto got = status::get_status(chunked_, "tok", status::status_timeout);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, expected_status("EXECUTING"));
  EXPECT_EQ(status::to_json(status::StatusView::from_worker(*got, 0))["state"], "EXECUTING");
}

// Twenty exchanges in a row must each complete with 200.
TEST_F(Nginx, ConnectionCloseIsHonoured) {
  // nginx closes after the reply because we ask it to; were it to keep the
  // connection open, the read would end in the time-out instead.
  for (int i = 0; i < 20; ++i) {
    const auto reply = http::exchange(status::status_request(plain_, "tok", status::status_timeout));
    ASSERT_TRUE(reply.has_value()) << reply.error().detail;
    EXPECT_EQ(reply->status_code, "200");
  }
  const std::string raw =
      raw_exchange(plain_, http::request_head(status::status_request(plain_, "tok", status::status_timeout)));
  EXPECT_NE(raw.find("\r\nConnection: close\r\n"), std::string::npos) << raw;
}

// The plain server only defines /status, so this request gets a 404. exchange still yields a
// value: the failure is in the status code, not in the transport.
TEST_F(Nginx, MissingRouteIsAnHttpFailure) {
  const auto reply = http::exchange(revoke::revoke_request(plain_, "tok", 5s));
  ASSERT_TRUE(reply.has_value()) << reply.error().detail;
  EXPECT_EQ(reply->status_code, "404");  // no POST /revoke here
}

}  // namespace
}  // namespace zelm::testing
