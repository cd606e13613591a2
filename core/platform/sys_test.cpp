#include "platform/sys.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "zelm/testing/files.hpp"
#include "zelm/testing/temp_dir.hpp"

namespace zelm::platform::sys {
namespace {

using zelm::testing::TempDir;

bool closes_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(Sys, OpenedFilesAndPipesCloseOnExec) {
  TempDir dir;
  auto file = open(dir.path() / "a", O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(closes_on_exec(file->get()));
  auto p = pipe();
  ASSERT_TRUE(p.has_value());
  for (const int fd : {p->read.get(), p->write.get()}) {
    EXPECT_TRUE(closes_on_exec(fd));
    EXPECT_GT(fd, STDERR_FILENO);
  }
}

TEST(Sys, OpeningAMissingFileNamesTheError) {
  TempDir dir;
  auto file = open(dir.path() / "missing", O_RDONLY);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error(), std::errc::no_such_file_or_directory);
}

TEST(Sys, UniqueFdClosesWhenItGoesOutOfScope) {
  int raw = -1;
  {
    auto p = pipe();
    ASSERT_TRUE(p.has_value());
    raw = p->read.get();
    UniqueFd moved = std::move(p->read);
    EXPECT_FALSE(p->read.valid());
    EXPECT_EQ(moved.get(), raw);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

void ignore_signal(int) {}

// Pieces written one by one, with signals landing on the reader meanwhile: the reader still gets every
// byte in one call.
TEST(Sys, ReadAllGathersShortReadsAndInterruptions) {
  struct sigaction action {};
  action.sa_handler = ignore_signal;  // no SA_RESTART: a blocked read fails with EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  auto p = pipe();
  ASSERT_TRUE(p.has_value());
  const std::string expected = "first piece|second|third and last";
  std::string got(expected.size() + 10, '\0');
  Result<std::size_t> result = 0;
  std::atomic<bool> done = false;
  std::thread reader([&] {
    result = read_all(p->read.get(), got);
    done = true;
  });
  for (int i = 0; i < 200 && !done; ++i) ::pthread_kill(reader.native_handle(), SIGUSR1);
  for (const std::string_view piece : {"first piece|", "second|", "third and last"}) {
    ASSERT_TRUE(write_all(p->write.get(), piece).has_value());
    for (int i = 0; i < 20 && !done; ++i) ::pthread_kill(reader.native_handle(), SIGUSR1);
  }
  p->write.reset();
  reader.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(*result, expected.size());
  got.resize(*result);
  EXPECT_EQ(got, expected);
}

TEST(Sys, WriteAllSendsBothPiecesWhole) {
  auto p = pipe();
  ASSERT_TRUE(p.has_value());
  // Far more than a pipe holds, so the writes come back short and are continued.
  const std::string first(3 << 20, 'a');
  const std::string second(1 << 20, 'b');
  std::string got;
  std::thread reader([&] {
    std::array<char, 65536> buffer;
    while (auto n = read_some(p->read.get(), buffer)) {
      if (*n == 0) break;
      got.append(buffer.data(), *n);
    }
  });
  EXPECT_TRUE(write_all(p->write.get(), first, second).has_value());
  p->write.reset();
  reader.join();
  EXPECT_EQ(got, first + second);
}

TEST(Sys, PreadAllReadsFromAnOffsetUpToTheEnd) {
  TempDir dir;
  zelm::testing::write_file(dir.path() / "f", "0123456789");
  auto f = open(dir.path() / "f", O_RDONLY);
  ASSERT_TRUE(f.has_value());
  std::string out(8, '\0');
  auto n = pread_all(f->get(), out, 6);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(out.substr(0, *n), "6789");
  auto info = file_info(f->get());
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->regular);
  EXPECT_EQ(info->size, 10u);
}

TEST(Sys, RandomBytesStopOnlyWhereTheSourceEnds) {
  TempDir dir;
  zelm::testing::write_file(dir.path() / "short", "abc");
  std::array<unsigned char, 32> bytes{};
  auto n = random_bytes(dir.path() / "short", bytes);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 3u);
  auto full = random_bytes("/dev/urandom", bytes);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full, bytes.size());
  auto missing = random_bytes(dir.path() / "missing", bytes);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(Sys, OpenFileTakesOnlyRegularFiles) {
  TempDir dir;
  const auto at = [&](const char* name) { return dir.path() / name; };
  zelm::testing::write_file(at("regular"), "content");
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(at("folder"));
  std::filesystem::create_symlink(at("regular"), at("link"));
  std::filesystem::create_symlink("/dev/null", at("device-link"));
  const std::error_code not_regular = make_error_code(FileError::not_regular_file);
  struct Row {
    const char* name;
    int flags;
    std::error_code expected;  // none: opens
  };
  const Row rows[] = {
      {"regular", O_RDONLY, {}},
      {"regular", O_WRONLY | O_APPEND | O_CREAT, {}},
      {"missing", O_RDONLY, std::make_error_code(std::errc::no_such_file_or_directory)},
      {"created", O_WRONLY | O_CREAT | O_EXCL, {}},
      {"fifo", O_RDONLY, not_regular},
      {"fifo", O_WRONLY | O_CREAT, not_regular},
      {"folder", O_RDONLY, not_regular},
      {"link", O_RDONLY, not_regular},
      {"link", O_WRONLY | O_CREAT, not_regular},
      {"link", O_WRONLY | O_CREAT | O_EXCL, not_regular},
      {"device-link", O_RDONLY, not_regular},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " flags " + std::to_string(row.flags));
    auto f = open_file(at(row.name), row.flags, 0600);
    if (row.expected) {
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(f.error().default_error_condition(), row.expected.default_error_condition());
    } else {
      ASSERT_TRUE(f.has_value()) << f.error().message();
      EXPECT_TRUE(closes_on_exec(f->get()));
      EXPECT_EQ(::fcntl(f->get(), F_GETFL) & O_NONBLOCK, 0);
    }
  }
  EXPECT_EQ(not_regular.message(), "not a regular file");
  EXPECT_EQ(zelm::testing::read_file(at("regular")), "content");
}

TEST(Sys, ReadFileStopsPastItsCap) {
  TempDir dir;
  const auto file = dir.path() / "f";
  zelm::testing::write_file(file, std::string(40000, 'a'));
  EXPECT_EQ(read_file(file, 40000), std::string(40000, 'a'));
  EXPECT_EQ(read_file(file, 39999), std::unexpected(std::make_error_code(std::errc::file_too_large)));
}

TEST(Sys, EntryInfoDescribesTheEntryItselfNeverALinksTarget) {
  TempDir dir;
  const auto at = [&](const char* name) { return dir.path() / name; };
  zelm::testing::write_file(at("regular"), "12345");
  std::filesystem::create_hard_link(at("regular"), at("second-name"));
  std::filesystem::create_directory(at("folder"));
  std::filesystem::create_symlink("regular", at("link"));
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  using Kind = EntryInfo::Kind;
  struct Row {
    const char* name;
    Kind kind;
    std::uint64_t size;
  };
  const Row rows[] = {
      {"regular", Kind::regular, 5},
      {"link", Kind::link, 7},  // the length of the text "regular"
      {"fifo", Kind::other, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto info = entry_info(at(row.name));
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_EQ(info->kind, row.kind);
    EXPECT_EQ(info->size, row.size);
  }
  EXPECT_EQ(entry_info(at("folder"))->kind, Kind::folder);
  const auto first = entry_info(at("regular"));
  const auto second = entry_info(at("second-name"));
  EXPECT_EQ(first->inode, second->inode);
  EXPECT_EQ(first->device, second->device);
  EXPECT_EQ(first->links, 2u);
  EXPECT_EQ(entry_info(at("missing")).error().default_error_condition(),
            std::errc::no_such_file_or_directory);
}

TEST(Sys, ProcUnitsAreThoseOfTheSystem) {
  EXPECT_EQ(page_size(), static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(clock_ticks_per_second(), static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK)));
}

TEST(Sys, RandomNamesAreFreshHexadecimal) {
  const auto a = random_name("p-");
  const auto b = random_name("p-");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  for (const std::string& name : {*a, *b}) {
    ASSERT_EQ(name.size(), 2U + 32U) << name;
    EXPECT_TRUE(name.starts_with("p-"));
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 2), std::string::npos) << name;
  }
}

TEST(Sys, ProcessExistsUntilReaped) {
  EXPECT_TRUE(process_exists(::getpid()));
  EXPECT_TRUE(process_exists(1));  // someone else's: still there
  EXPECT_FALSE(process_exists(0));
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  wait_and_reap(child);
  EXPECT_FALSE(process_exists(child));
}

TEST(Sys, OwnExecutableIsThisTestProgram) {
  auto own = own_executable_path();
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->filename(), "platform_test");
}

TEST(Sys, ThreadNamesAreCutToWhatTheSystemKeeps) {
  std::string seen;
  std::thread([&] {
    set_thread_name("ravilo-worker-setup");
    char name[64] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    seen = name;
  }).join();
  EXPECT_EQ(seen, "ravilo-worker-s");
}

TEST(Sys, SpawnedProcessGetsItsStreamsAndItsExitIsSeenBeforeReaping) {
  auto in = pipe();
  auto out = pipe();
  ASSERT_TRUE(in && out);
  auto pid = spawn({.program = "/bin/sh",
                    .args = {"-c", "read line; echo \"got $line $ZELM_X\"; exit 7"},
                    .env = {"ZELM_X=yes"},
                    .working_dir = std::nullopt,
                    .stdin_fd = in->read.get(),
                    .stdout_fd = out->write.get(),
                    .stderr_fd = out->write.get()});
  ASSERT_TRUE(pid.has_value()) << pid.error().message();
  in->read.reset();
  out->write.reset();
  ASSERT_TRUE(write_all(in->write.get(), "hello\n").has_value());
  in->write.reset();
  std::string got(64, '\0');
  auto n = read_all(out->read.get(), got);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(got.substr(0, *n), "got hello yes\n");
  const ExitWait exit = wait_for_exit(*pid);
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.status, 7);
  EXPECT_EQ(exit.signal, 0);
  EXPECT_EQ(exit_description(exit), "exited (code 7)");
  reap(*pid);
  // Reaped: there is nothing left to wait for.
  const ExitWait gone = wait_for_exit(*pid);
  EXPECT_FALSE(gone.exited);
  EXPECT_EQ(exit_description(gone), "exited (code unknown)");
}

TEST(Sys, AnExitByASignalNamesTheSignal) {
  const auto null_fd = open("/dev/null", O_RDWR);
  ASSERT_TRUE(null_fd.has_value());
  const int fd = null_fd->get();
  struct Row {
    const char* script;
    const char* text;
  };
  const Row rows[] = {
      {"kill -9 $$", "stopped by signal 9"},
      {"kill -TERM $$", "stopped by signal 15"},
      {"exit 0", "exited (code 0)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.script);
    auto pid = spawn({.program = "/bin/sh",
                      .args = {"-c", row.script},
                      .env = {},
                      .working_dir = std::nullopt,
                      .stdin_fd = fd,
                      .stdout_fd = fd,
                      .stderr_fd = fd});
    ASSERT_TRUE(pid.has_value()) << pid.error().message();
    const ExitWait exit = wait_for_exit(*pid);
    reap(*pid);
    EXPECT_EQ(exit_description(exit), row.text);
  }
}

}  // namespace
}  // namespace zelm::platform::sys
