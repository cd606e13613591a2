// The headless mode end to end: the real app with --headless, reached over
// HTTP on loopback and through `ctl`, with the stand-in worker.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <regex>

#include "headless_app.hpp"

namespace zelm::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test starts the real binary through launch and reads the printed address, so the fixture's
// port and token below come only from that first line; TearDown, inherited, sends SIGTERM to any
// app still held and then requires that no process carrying this HOME is left.
class Headless : public HeadlessAppTest {
 protected:
  fs::path url_file() const { return data() / "control-panel-url"; }

  // Starts the app and reads the address it prints.
  Child& start(std::vector<std::string> args = {"--headless", "--port", "0"},
               std::vector<std::string> env = {}) {
    // launch throws when the app prints no line at all, with the standard error gathered so far,
    // so a start that fails early shows why.
    const std::string line = launch(args, std::move(env));
    std::smatch m;
    if (!std::regex_match(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))")))
      throw std::runtime_error("unexpected first line: " + line);
    url_ = line;
    // The app was asked for port 0, so the number printed here is the one the system actually
    // chose.
    port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
    token_ = m[2];
    // The reference is to the Child held in app_, so it stays valid until app_ is reset.
    return *app_;
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // Builds a raw HTTP/1.1 request. The credential must be one whole header line ending in CRLF, or
  // empty to send none. With command "dataDir" and empty args, the body dumps with sorted keys as
  // {"args":{},"command":"dataDir"}, so Content-Length is 31.
  std::string invoke_request(const std::string& command, const json& args, const std::string& credential) {
    const std::string body = json{{"command", command}, {"args", args}}.dump();
    return "POST /api/invoke HTTP/1.1\r\nHost: " + host() + "\r\n" + credential +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  }

  // One call through the API with the Bearer token; the reply's envelope.
  json call(const std::string& command, const json& args = json::object(),
            std::chrono::milliseconds timeout = 60s) {
    // A new connection for every call, so no call depends on the state an earlier one left on a
    // kept-alive connection.
    HttpConnection c(port_);
    auto r = c.exchange(invoke_request(command, args, "Authorization: Bearer " + token_ + "\r\n"), timeout);
    if (!r) throw std::runtime_error("no answer to " + command);
    // EXPECT rather than ASSERT: a wrong status is recorded but the body is still parsed. A
    // command's own failure still comes with status 200, with an "error" key in the envelope
    // instead of "ok".
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->headers["content-type"], "application/json");
    return json::parse(r->body);
  }

  // Asks for sidecarStatus every 20 ms until `done` accepts the view or 30 s pass. On timeout it
  // records a failure and returns the last view, so the caller's later checks still run against
  // it.
  json poll_status(const std::function<bool(const json&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    json view;
    do {
      view = call("sidecarStatus")["ok"];
      if (done(view)) return view;
      // The worker's own state has no event we could wait on from here.
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "sidecarStatus never matched; last: " << view.dump();
    return view;
  }

  // ctl gets only HOME in the environment listed here, so the instance it reaches is the one under
  // this test's scratch data folder.
  Child run_ctl(std::vector<std::string> args) {
    std::vector<std::string> argv = {bin_path("ravilo-worker-ui").string(), "ctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Child(argv, {home_env()});
  }

  // Set by start; port_ stays 0 until then.
  std::string url_, token_;
  std::uint16_t port_ = 0;
};

TEST_F(Headless, PrintsOnlyTheAddressAndKeepsTheTokenInTheUrlFileAlone) {
  Child& app = start();
  EXPECT_EQ(read_file(url_file()), url_ + "\n");
  struct stat info {};
  ASSERT_EQ(::stat(url_file().c_str(), &info), 0);
  // The mask drops the file-type bits, so only the permission bits are compared: owner read and
  // write, nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A session and a few refusals, so the server has had every chance to log.
  HttpConnection c(port_);
  // The exact token, the token with one extra digit, and the exact token under a foreign Host;
  // only the arrival of an answer is asserted for each.
  ASSERT_TRUE(c.exchange("GET /?token=" + token_ + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"));
  ASSERT_TRUE(c.exchange("GET /?token=" + token_ + "0 HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"));
  ASSERT_TRUE(c.exchange("GET /?token=" + token_ + " HTTP/1.1\r\nHost: evil.example\r\n\r\n"));
  EXPECT_EQ(call("dataDir")["ok"], data().string());

  auto files_with_token = [&] {
    std::vector<fs::path> found;
    // Reads every regular file under the scratch HOME, so any copy of the token in a log, record
    // or cache would be found.
    for (const auto& e : fs::recursive_directory_iterator(home_.path()))
      if (e.is_regular_file() && read_file(e.path()).find(token_) != std::string::npos)
        found.push_back(e.path());
    return found;
  };
  // While the app runs, the address file must be the only file holding the token.
  EXPECT_EQ(files_with_token(), std::vector<fs::path>{url_file()});

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(60s), 0);
  // Standard output holds the printed address and nothing else, even after shutdown.
  EXPECT_EQ(app.out(), url_ + "\n");
  const std::string err = app.err();
  EXPECT_EQ(err.find(token_), std::string::npos) << err;
  std::istringstream lines(err);
  // Every line on standard error carries the app's prefix, so nothing else, such as a stray
  // library message, was printed there.
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(line.starts_with("[zelm] ")) << line;
  // SIGTERM removes the address file, and with it the last copy of the token on disk.
  EXPECT_FALSE(fs::exists(url_file()));
  EXPECT_EQ(files_with_token(), std::vector<fs::path>{});
  // The app has already exited; dropping it here keeps TearDown from signalling and waiting on it
  // again.
  app_.reset();
}

TEST_F(Headless, ThePageIsServedWithoutACredentialAndNoCookieIsEverSet) {
  start();
  HttpConnection c(port_);
  // Ends with the Host line and its CRLF; each request adds its own extra headers and then the
  // blank line.
  const std::string get = " HTTP/1.1\r\nHost: " + host() + "\r\n";
  auto plain = c.exchange("GET /" + get + "\r\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(plain->headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(plain->headers["cache-control"], "no-store");
  // No Accept-Encoding was sent, so the page must come back unencoded; its size is the baseline
  // the brotli answer is compared with.
  EXPECT_EQ(plain->headers.count("content-encoding"), 0u);
  EXPECT_NE(plain->body.find("<html"), std::string::npos);

  // The printed address serves the same page: the token in its query is the
  // page's to read, and the server neither checks it nor turns it into a cookie.
  auto printed = c.exchange("GET /?token=" + token_ + get + "\r\n");
  ASSERT_TRUE(printed);
  EXPECT_EQ(printed->status, 200);
  EXPECT_EQ(printed->body, plain->body);
  // The page body carries no token, so the page has to read it from its own address.
  EXPECT_EQ(printed->body.find(token_), std::string::npos);

  auto brotli = c.exchange("GET /index.html" + get + "Accept-Encoding: gzip, br\r\n\r\n");
  ASSERT_TRUE(brotli);
  EXPECT_EQ(brotli->status, 200);
  EXPECT_EQ(brotli->headers["content-encoding"], "br");
  // The br answer is smaller than the plain body, which shows the page really is sent compressed.
  EXPECT_LT(brotli->body.size(), plain->body.size());

  // A fingerprinted asset the page names is cached for long.
  std::smatch m;
  // Finds the first quoted script path under /assets, written with or without a leading dot; the
  // capture keeps the path from "/assets" on, so it can be requested as is.
  ASSERT_TRUE(std::regex_search(plain->body, m, std::regex(R"re("\.?(/assets/[^"]+\.js)")re")));
  auto asset = c.exchange("GET " + m[1].str() + get + "\r\n");
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->status, 200);
  EXPECT_EQ(asset->headers["cache-control"], "private, max-age=31536000, immutable");
  // A path outside the served files gets 404, not a file from the host's disk.
  auto missing = c.exchange("GET /etc/passwd" + get + "\r\n");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // No Authorization header at all; the same call with the Bearer line right after is answered, so
  // the header alone makes the difference.
  auto refused = c.exchange(invoke_request("dataDir", json::object(), ""));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  auto answered =
      c.exchange(invoke_request("dataDir", json::object(), "Authorization: Bearer " + token_ + "\r\n"));
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  // No CORS and no cookie, on any answer.
  for (const auto* r : {&*plain, &*printed, &*brotli, &*asset, &*missing, &*refused, &*answered})
    for (const auto& [name, value] : r->headers) {
      EXPECT_FALSE(name.starts_with("access-control-")) << name;
      EXPECT_NE(name, "set-cookie") << value;
    }
}

TEST_F(Headless, RefusesRequestsThatBreakTheRules) {
  start();
  const std::string bearer = "Authorization: Bearer " + token_ + "\r\n";
  const std::string body = R"({"command":"dataDir"})";
  // The body names a command but has no "args"; each case adds its own header lines, every one
  // ending in CRLF, before the length.
  auto post = [&](const std::string& headers) {
    return "POST /api/invoke HTTP/1.1\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  const std::string host_line = "Host: " + host() + "\r\n";
  const std::string json_type = "Content-Type: application/json\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  // Each row pairs one broken rule with the exact status and JSON error text expected. The cookie
  // row sends a same-host Origin, so it gets past the origin check and is refused for the cookie
  // itself. The cap is 1048576 bytes: the plain row announces one byte more and sends no body, and
  // the chunked row's hex size 100001 is also 1048577.
  const Case cases[] = {
      {"rebinding host", post("Host: evil.example:" + std::to_string(port_) + "\r\n" + bearer + json_type),
       403, R"({"error":"This server answers only to 127.0.0.1, localhost or [::1]."})"},
      {"two host headers", post(host_line + host_line + bearer + json_type), 400,
       R"({"error":"The request has more than one Host header."})"},
      {"a second host header that names another server",
       post(host_line + "Host: evil.example\r\n" + bearer + json_type), 400,
       R"({"error":"The request has more than one Host header."})"},
      {"origin null", post(host_line + "Origin: null\r\n" + bearer + json_type), 403,
       R"({"error":"Requests from other sites are refused."})"},
      {"text/plain form post", post(host_line + bearer + "Content-Type: text/plain\r\n"), 415,
       R"({"error":"The request body must be application/json."})"},
      {"no credential", post(host_line + json_type), 401,
       R"({"error":"The request carries no valid token."})"},
      {"wrong token", post(host_line + "Authorization: Bearer " + std::string(64, '0') + "\r\n" + json_type),
       401, R"({"error":"The request carries no valid token."})"},
      {"the token in a cookie",
       post(host_line + "Cookie: zelm_session=" + token_ + "\r\n" + "Origin: http://" + host() + "\r\n" +
            json_type),
       401, R"({"error":"A token in a cookie is refused; send it as \"Authorization: Bearer <token>\"."})"},
      {"the token in the call's address",
       "POST /api/invoke?token=" + token_ + " HTTP/1.1\r\n" + host_line + json_type +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
       401, R"({"error":"The request carries no valid token."})"},
      {"not a call",
       "POST /api/invoke HTTP/1.1\r\n" + host_line + bearer + json_type + "Content-Length: 2\r\n\r\n[]", 400,
       R"({"error":"invalid request: expected a JSON object"})"},
      {"a body over the cap",
       "POST /api/invoke HTTP/1.1\r\n" + host_line + bearer + json_type + "Content-Length: 1048577\r\n\r\n",
       413, R"({"error":"invalid request: longer than 1048576 bytes"})"},
      {"a chunked body over the cap, announced by no length",
       "POST /api/invoke HTTP/1.1\r\n" + host_line + bearer + json_type +
           "Transfer-Encoding: chunked\r\n\r\n100001\r\n" + std::string(1048577, ' ') + "\r\n0\r\n\r\n",
       413, R"({"error":"invalid request: longer than 1048576 bytes"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection per case, so bytes of one request that the server did not read cannot be
    // taken as the start of the next.
    HttpConnection connection(port_);
    const auto r = connection.exchange(c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // Every error body ends with a newline after the JSON.
    EXPECT_EQ(r->body, c.body + "\n");
  }
}

TEST_F(Headless, DrivesTheWorkerThroughHttpAndCtl) {
  start();
  // The first worker spawned in this instance gets the id "sidecar-1".
  EXPECT_EQ(call("spawnSidecar", {{"env", {{"ENROLL_TOKEN", "one-time"}}}}), json({{"ok", "sidecar-1"}}));
  const json view =
      poll_status([](const json& v) { return v["state"] != "STARTING" && v["state"] != "DOWN"; });
  // The view is dumped on failure, so a wrong balance shows the whole status.
  EXPECT_EQ(view["wallet"]["balanceUnits"], 500) << view.dump();
  EXPECT_EQ(call("workerChat", {{"messages", hi}}),
            json::parse(R"({"ok":{"output":"You said: hi","remaining":9,"limit":10}})"));

  // ctl reaches the same instance.
  Child status = run_ctl({"coreStatus"});
  EXPECT_EQ(status.wait_exit(60s), 0);
  EXPECT_EQ(json::parse(status.out())["state"], "RUNNING") << status.out();
  EXPECT_EQ(status.err(), "");
  // A negative grace is refused by the argument check: exit code 1, nothing on standard output,
  // and a message that names the bad key.
  Child refused = run_ctl({"killSidecar", R"({"graceMs":-1})"});
  EXPECT_EQ(refused.wait_exit(60s), 1);
  EXPECT_EQ(refused.out(), "");
  EXPECT_NE(refused.err().find("graceMs"), std::string::npos) << refused.err();
  Child url = run_ctl({"url"});
  EXPECT_EQ(url.wait_exit(60s), 0);
  // ctl url prints the same address the app printed at start.
  EXPECT_EQ(url.out(), url_ + "\n");
  EXPECT_EQ(url.err(), "");
  Child unknown = run_ctl({"noSuchCommand"});
  EXPECT_EQ(unknown.wait_exit(60s), 1);
  EXPECT_EQ(unknown.err(), "unknown command `noSuchCommand`\n");

  // Revoking removes the worker's credentials from disk; a second revoke then has no session and
  // answers with an error code instead of ok.
  EXPECT_EQ(call("revokeWorker"), json({{"ok", nullptr}}));
  EXPECT_FALSE(fs::exists(data() / "device-key.json"));
  EXPECT_EQ(call("revokeWorker")["error"]["code"], "REVOKE_NO_SESSION");
  // Ids keep counting within an instance: the second spawn is "sidecar-2".
  EXPECT_EQ(call("spawnSidecar", {{"env", json::object()}}), json({{"ok", "sidecar-2"}}));
  Child kill = run_ctl({"killSidecar", R"({"graceMs":0})"});
  EXPECT_EQ(kill.wait_exit(60s), 0);
  // A kill with no grace prints its JSON null result, and the worker is DOWN right after.
  EXPECT_EQ(kill.out(), "null\n");
  EXPECT_EQ(call("coreStatus")["ok"]["state"], "DOWN");
}

TEST_F(Headless, CtlWithoutARunningInstanceSaysSoAndExits2) {
  const std::string socket = (data() / "instance.sock").string();
  for (const char* command : {"sidecarStatus", "url"}) {
    SCOPED_TRACE(command);
    Child none = run_ctl({command});
    // Exit code 2 is kept for "no instance", apart from 1, which the tests above get for a refused
    // command.
    EXPECT_EQ(none.wait_exit(60s), 2);
    EXPECT_EQ(none.out(), "");
    EXPECT_EQ(none.err(),
              "[zelm] ctl: no running instance answers at " + socket + ": No such file or directory\n");
  }
  // A socket left by an instance that ended answers no more.
  fs::create_directories(data());
  // The socket is bound but never listened on, then closed: its file stays in the folder, but a
  // connect to it is refused.
  const int left = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must hold the path and its terminating NUL, which the memcpy copies with size() + 1.
  ASSERT_LT(socket.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
  ASSERT_EQ(::bind(left, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(left);
  Child stale = run_ctl({"sidecarStatus"});
  EXPECT_EQ(stale.wait_exit(60s), 2);
  EXPECT_EQ(stale.err(), "[zelm] ctl: no running instance answers at " + socket + ": Connection refused\n");
}

// ctl goes through the instance socket, so it reaches an instance in any
// mode: here one that serves standard input.
TEST_F(Headless, CtlReachesAnInstanceInStdioModeToo) {
  StdioApp app({.env = {home_env()}});
  EXPECT_EQ(app.request("dataDir")["ok"], data().string());
  Child data_dir = run_ctl({"dataDir"});
  EXPECT_EQ(data_dir.wait_exit(60s), 0);
  // ctl prints the result as JSON, so the path comes out as a quoted JSON string.
  EXPECT_EQ(data_dir.out(), json(data().string()).dump() + "\n");
  Child refused = run_ctl({"killSidecar", R"({"graceMs":"soon"})"});
  EXPECT_EQ(refused.wait_exit(60s), 1);
  EXPECT_EQ(refused.err(),
            "invalid args `graceMs` for command `killSidecar`: expected an unsigned integer, got a string\n");
  Child url = run_ctl({"url"});
  // A stdio instance answers the url command with exit code 1 and an explanation, since it has no
  // address to give.
  EXPECT_EQ(url.wait_exit(60s), 1);
  EXPECT_EQ(url.out(), "");
  EXPECT_EQ(url.err(),
            "This instance serves no control panel address: it runs with its window or on standard input.\n");
  EXPECT_EQ(app.finish(60s), 0);
}

TEST_F(Headless, ThePageBootsInABrowserFromThePrintedAddressAndReachesTheCore) {
  const fs::path chromium = "/usr/bin/chromium";
  // Skipped, not failed, on hosts without chromium.
  if (!fs::exists(chromium)) GTEST_SKIP() << "no " << chromium;
  start();
  TempDir profile("zelm-chromium");
  // The address, the page's own files under the served headers, then the
  // page's first calls over POST /api/invoke with the token it read from the
  // address as a Bearer credential.
  Child browser(
      {chromium.string(), "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
       "--disable-background-networking", "--disable-component-update", "--disable-sync",
       "--user-data-dir=" + profile.path().string(), "--virtual-time-budget=10000", "--dump-dom", url_},
      {home_env()});
  // The budget of virtual time lets the page load and make its first calls before --dump-dom
  // prints the DOM on standard output.
  EXPECT_EQ(browser.wait_exit(120s), 0);
  const std::string dom = browser.out();
  // Only the first 2000 characters of the DOM are printed on failure.
  EXPECT_NE(dom.find(data().string()), std::string::npos) << dom.substr(0, 2000);
}

TEST_F(Headless, SigtermStopsAWorkerThatIgnoresShutdownAndRemovesTheUrlFile) {
  Child& app = start();
  EXPECT_EQ(call("spawnSidecar", {{"env", {{"DEVWORKER_IGNORE_SHUTDOWN", "1"}}}}),
            json({{"ok", "sidecar-1"}}));
  poll_status([](const json& v) { return v["state"] != "STARTING" && v["state"] != "DOWN"; });
  // Two processes carry this HOME: the app and the worker it spawned.
  ASSERT_EQ(processes_with(home_env()).size(), 2u);
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(60s), 0);
  // Nothing is left, so the worker that ignores the shutdown request was ended by the app anyway.
  EXPECT_EQ(wait_no_process_with(home_env(), 5s), std::vector<pid_t>{});
  EXPECT_FALSE(fs::exists(url_file()));
  app_.reset();
}

// The calls that wait run beside the server's own threads: a stop that waits
// out a long grace holds up neither a status read nor ctl.
TEST_F(Headless, AStatusReadIsAnsweredDuringALongStop) {
  start();
  EXPECT_EQ(call("spawnSidecar", {{"env", {{"DEVWORKER_IGNORE_SHUTDOWN", "1"}}}}),
            json({{"ok", "sidecar-1"}}));
  poll_status([](const json& v) { return v["state"] != "STARTING" && v["state"] != "DOWN"; });
  // The worker's own process id, used both to check that status reads still answer and to end the
  // worker from the test.
  const int pid = call("coreStatus")["ok"]["pid"];
  HttpConnection stopping(port_);
  const std::string stop =
      invoke_request("killSidecar", {{"graceMs", 60000}}, "Authorization: Bearer " + token_ + "\r\n");
  // Sent raw and never read, so the stop stays in flight with its 60000 ms grace; MSG_NOSIGNAL
  // turns a closed peer into an error return instead of SIGPIPE.
  ASSERT_EQ(::send(stopping.fd(), stop.data(), stop.size(), MSG_NOSIGNAL), static_cast<ssize_t>(stop.size()));
  // A 10 s timeout, far under the 60 s grace: this status is answered while the stop is still
  // waiting.
  EXPECT_EQ(call("coreStatus", json::object(), 10s)["ok"]["pid"], pid);
  Child status = run_ctl({"coreStatus"});
  EXPECT_EQ(status.wait_exit(60s), 0);
  EXPECT_EQ(json::parse(status.out())["pid"], pid);
  // The stop's connection is still open and unanswered after both reads.
  EXPECT_FALSE(stopping.closed_by_server(0ms));
  // The worker's end cuts the grace short, and the stop is answered.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  const auto stopped = stopping.read_response(30s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->body, "{\"ok\":null}\n");
}

TEST_F(Headless, AChatInFlightAtTheEndIsAnsweredThatTheAppIsShuttingDown) {
  Child& app = start();
  // A chat delay of 300000 ms, five minutes, is far past every wait below, so the chat can only be
  // answered by the shutdown.
  EXPECT_EQ(call("spawnSidecar", {{"env", {{"DEVWORKER_CHAT_DELAY_MS", "300000"}}}}),
            json({{"ok", "sidecar-1"}}));
  poll_status([](const json& v) { return v["state"] != "STARTING" && v["state"] != "DOWN"; });
  HttpConnection chatting(port_);
  const std::string chat =
      invoke_request("workerChat", {{"messages", hi}}, "Authorization: Bearer " + token_ + "\r\n");
  ASSERT_EQ(::send(chatting.fd(), chat.data(), chat.size(), MSG_NOSIGNAL), static_cast<ssize_t>(chat.size()));
  // The server's one polling thread takes requests in the order they came:
  // once a call sent after the chat is answered, the chat has been taken.
  EXPECT_EQ(call("dataDir")["ok"], data().string());
  app.signal(SIGTERM);
  // The answer to the chat arrives on its own connection after SIGTERM.
  const auto reply = chatting.read_response(60s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(
      json::parse(reply->body),
      json::parse(
          R"({"error":{"code":"SHUTTING_DOWN","message":"ZELM Worker is shutting down; the chat was not finished."}})"));
  EXPECT_EQ(app.wait_exit(60s), 0);
  app_.reset();
}

TEST_F(Headless, IdleConnectionsDoNotStopAFreshCall) {
  start();
  std::vector<std::unique_ptr<HttpConnection>> idle;
  // 200 connections opened and never used, all held open until the test ends.
  for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<HttpConnection>(port_));
  // Half of them even began a request and stalled in its headers.
  for (int i = 0; i < 100; ++i) ASSERT_GT(::send(idle[i]->fd(), "POST /api/invoke HTTP/1.1\r\nHo", 29, 0), 0);
  // The 10 s timeout makes a call held up behind the stalled connections fail instead of waiting.
  const json view = call("sidecarStatus", json::object(), 10s);
  EXPECT_EQ(view["ok"]["state"], "DOWN");
}

TEST_F(Headless, ASecondStartOnTheSameFolderPointsToTheFirstAndExits0) {
  start();
  Child second({bin_path("ravilo-worker-ui").string(), "--headless", "--port", "0"}, {home_env()});
  // A second start on a locked folder is no error: exit 0, nothing on standard output, and one
  // line saying where the first instance's address is.
  EXPECT_EQ(second.wait_exit(60s), 0);
  EXPECT_EQ(second.out(), "");
  EXPECT_EQ(second.err(), "[zelm] ZELM Worker is already running on " + data().string() +
                              "; its control panel address is in " + url_file().string() +
                              " (or run `ravilo-worker-ui ctl <command>`)\n");
  // The first instance's address file is left as it was.
  EXPECT_EQ(read_file(url_file()), url_ + "\n");
}

TEST_F(Headless, AStartThatCannotLockTheFolderDoesNotStartAndLeavesTheFirstAlone) {
  start();
  // The running instance keeps its lock on the old file; a start now finds a
  // lock file it cannot open.
  fs::rename(data() / "instance.lock", data() / "instance.lock.moved");
  // A directory under the lock file's name: opening it fails with "Is a directory", which the
  // message below repeats.
  fs::create_directory(data() / "instance.lock");
  // Both modes take the same lock and refuse in the same way, with exit code 1.
  for (const char* mode : {"--headless", "--stdio"}) {
    SCOPED_TRACE(mode);
    Child second({bin_path("ravilo-worker-ui").string(), mode}, {home_env()});
    EXPECT_EQ(second.wait_exit(60s), 1);
    EXPECT_EQ(second.out(), "");
    EXPECT_EQ(second.err(), "[zelm] ZELM Worker cannot lock its data folder (cannot open " +
                                (data() / "instance.lock").string() +
                                ": Is a directory), so it does not start: two instances must never share one "
                                "data folder\n");
  }
  // The first instance still has its address file and still answers calls.
  EXPECT_EQ(read_file(url_file()), url_ + "\n");
  EXPECT_EQ(call("dataDir")["ok"], data().string());
}

TEST_F(Headless, WithoutADisplayTheDefaultModeRunsHeadless) {
  Child& app = start({"--port", "0"});
  EXPECT_EQ(call("dataDir")["ok"], data().string());
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(60s), 0);
  const std::string err = app.err();
  // Only the first line of standard error is compared: the note that the app fell back to
  // headless.
  EXPECT_EQ(err.substr(0, err.find('\n') + 1),
            "[zelm] no display (neither DISPLAY nor WAYLAND_DISPLAY is set): running headless\n");
  app_.reset();
}

}  // namespace
}  // namespace zelm::testing
