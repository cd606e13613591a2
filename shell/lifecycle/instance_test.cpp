// One instance per data folder: the lock across processes, its take-over
// after a crash, and the show request of a later start.

#include "shell/lifecycle/instance.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "zelm/testing/temp_dir.hpp"

namespace zelm::shell::lifecycle {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A child process that claims the folder, listens, reports "1" (claimed) or
// "0" on a pipe, then waits to be killed, never cleaning up after itself.
struct Holder {
  pid_t pid = -1;
  char verdict = '?';

  explicit Holder(const fs::path& folder) {
    int report[2];
    if (::pipe(report) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(report[0]);
      auto claim = claim_instance(folder);
      const bool listening = claim && (*claim)->listen({.show = [] {}}).has_value();
      const char c = listening ? '1' : '0';
      (void)!::write(report[1], &c, 1);
      for (;;) ::pause();
    }
    ::close(report[1]);
    if (::read(report[0], &verdict, 1) != 1) verdict = '?';
    ::close(report[0]);
  }
  void crash() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~Holder() {
    if (pid > 0) crash();
  }
};

TEST(Instance, TwoProcessesExcludeEachOtherAndACrashedHoldersLockIsTakenOver) {
  testing::TempDir home;
  const fs::path folder = home.path() / "data";
  Holder first(folder);
  ASSERT_EQ(first.verdict, '1');

  auto second = claim_instance(folder);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().running);
  EXPECT_EQ(second.error().text, "");

  // The holder dies without removing its socket: the kernel drops its lock,
  // and the next instance replaces the leftover socket with its own.
  first.crash();
  ASSERT_TRUE(fs::exists(folder / instance_socket_name));
  auto third = claim_instance(folder);
  ASSERT_TRUE(third);
  int shown = 0;
  ASSERT_TRUE((*third)->listen({.show = [&] { ++shown; }}));
  EXPECT_TRUE(request_show(folder));
  EXPECT_EQ(shown, 1);

  // While this process holds it, another process is refused.
  Holder fourth(folder);
  EXPECT_EQ(fourth.verdict, '0');
}

TEST(Instance, AShowRequestRunsTheCallbackOnTheListenerThreadBeforeTheAnswer) {
  testing::TempDir home;
  auto claim = claim_instance(home.path());
  ASSERT_TRUE(claim);
  std::promise<std::thread::id> ran_on;
  ASSERT_TRUE((*claim)->listen({.show = [&] { ran_on.set_value(std::this_thread::get_id()); }}));

  struct stat info {};
  ASSERT_EQ(::stat((home.path() / instance_socket_name).c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ASSERT_TRUE(request_show(home.path()));
  auto done = ran_on.get_future();
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  EXPECT_NE(done.get(), std::this_thread::get_id());
}

TEST(Instance, EndingTheInstanceRemovesItsSocketAndReleasesTheLock) {
  testing::TempDir home;
  {
    auto claim = claim_instance(home.path());
    ASSERT_TRUE(claim);
    ASSERT_TRUE((*claim)->listen({.show = [] {}}));
  }
  EXPECT_FALSE(fs::exists(home.path() / instance_socket_name));
  auto again = request_show(home.path());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "cannot reach the running instance at " +
                               (home.path() / instance_socket_name).string() + ": No such file or directory");
  EXPECT_TRUE(claim_instance(home.path()));
}

TEST(Instance, AFolderThatCannotBeMadeIsAFailureNotARunningInstance) {
  testing::TempDir home;
  const fs::path file = home.path() / "file";
  { std::ofstream(file) << "x"; }
  auto claim = claim_instance(file / "data");
  ASSERT_FALSE(claim);
  EXPECT_FALSE(claim.error().running);
  EXPECT_TRUE(claim.error().no_folder);
  EXPECT_EQ(claim.error().text, "cannot create " + (file / "data").string() + ": Not a directory");
}

TEST(Instance, ALockFileThatCannotBeOpenedIsAFailureOfAnExistingFolder) {
  testing::TempDir home;
  // Root opens any file whatever its mode; a folder in its place cannot be
  // opened for writing by anyone.
  fs::create_directory(home.path() / instance_lock_name);
  auto claim = claim_instance(home.path());
  ASSERT_FALSE(claim);
  EXPECT_FALSE(claim.error().running);
  EXPECT_FALSE(claim.error().no_folder);
  EXPECT_EQ(claim.error().text,
            "cannot open " + (home.path() / instance_lock_name).string() + ": Is a directory");
}

TEST(Instance, ASilentPeerDoesNotHoldTheListener) {
  testing::TempDir home;
  auto claim = claim_instance(home.path());
  ASSERT_TRUE(claim);
  int shown = 0;
  ASSERT_TRUE((*claim)->listen({.show = [&] { ++shown; }}));
  // A peer that connects and never writes is dropped after its time-out;
  // the real request behind it is still answered.
  const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (home.path() / instance_socket_name).string();
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_TRUE(request_show(home.path()));
  EXPECT_EQ(shown, 1);
  ::close(silent);
}

// Calls are answered whenever their answer is ready, from any thread, while
// the listener goes on serving others; the other requests as the table says.
TEST(Instance, RequestsAreAnsweredOneLineEach) {
  testing::TempDir home;
  auto claim = claim_instance(home.path());
  ASSERT_TRUE(claim);
  std::promise<std::function<void(std::string)>> held;
  ASSERT_TRUE((*claim)->listen({.show = [] {},
                                .call =
                                    [&](std::string request, std::function<void(std::string)> answer) {
                                      if (request == "later") return held.set_value(std::move(answer));
                                      answer("called with " + request);
                                    },
                                .url = [] { return std::string(R"({"ok":"http://x"})"); }}));
  const auto ask = [&](std::string_view request) -> std::optional<std::string> {
    auto fd = connect_instance(home.path());
    if (!fd) return fd.error();
    return exchange_line(fd->get(), request, 5s);
  };
  auto waiting = connect_instance(home.path());
  ASSERT_TRUE(waiting);
  std::thread later([&] { EXPECT_EQ(exchange_line(waiting->get(), "call later", 10s), "done later"); });
  auto answer_later = held.get_future();
  ASSERT_EQ(answer_later.wait_for(10s), std::future_status::ready);
  const struct {
    std::string request;
    std::optional<std::string> answer;
  } cases[] = {
      {"show", "ok"},
      {"url", R"({"ok":"http://x"})"},
      {R"(call {"command":"x"})", R"(called with {"command":"x"})"},
      {"nonsense", R"({"error":"this instance does not serve that request"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(ask(c.request), c.answer);
  }
  answer_later.get()("done later");
  later.join();
}

}  // namespace
}  // namespace zelm::shell::lifecycle
