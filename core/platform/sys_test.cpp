/*
 * Exercises the platform::sys wrappers against the real kernel: descriptors, pipes, sockets,
 * files, folders, permissions, random bytes, locks, latches and child processes. Each test builds
 * its own fixtures, mostly inside a TempDir, calls the wrappers, and checks the outcome with raw
 * POSIX calls such as fcntl, stat and sigaction rather than with the wrappers' own reports.
 * Failures come back as expected-style results whose error() is compared with std::errc values.
 * Tests that change signal handling or the umask put it back at their end, and spawned children
 * are waited for and reaped.
 */
#include "platform/sys.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/files.hpp"
#include "platform/local_socket.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"
#include "platform/wait.hpp"
#include "zelm/testing/files.hpp"
#include "zelm/testing/modes.hpp"
#include "zelm/testing/temp_dir.hpp"

namespace zelm::platform::sys {
namespace {

using zelm::testing::mode_of;
using zelm::testing::TempDir;
using zelm::testing::UmaskGuard;

// Only meaningful for an open descriptor: fcntl returns -1 for a closed one, and -1 has every bit
// set, so it would read as true.
bool closes_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Descriptors handed out by the wrappers must carry close-on-exec so spawned programs do not
// inherit them.
TEST(Sys, OpenedFilesAndPipesCloseOnExec) {
  TempDir dir;
  auto file = open(dir.path() / "a", O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(closes_on_exec(file->get()));
  auto p = pipe();
  ASSERT_TRUE(p.has_value());
  for (const int fd : {p->read.get(), p->write.get()}) {
    EXPECT_TRUE(closes_on_exec(fd));
    // Pipe ends must land above the three standard streams, so they can never take the place of
    // stdin, stdout or stderr.
    EXPECT_GT(fd, STDERR_FILENO);
  }
  // The copy gets close-on-exec even though the descriptor it copies may not have it.
  auto copy = duplicate(STDIN_FILENO);
  ASSERT_TRUE(copy.has_value());
  EXPECT_TRUE(closes_on_exec(copy->get()));
}

// Shutting a socket down through one descriptor ends it for every other one
// and for its peer, while every descriptor stays open.
TEST(Sys, ShuttingDownASocketEndsItForEveryHolder) {
  int ends[2];
  // Created raw and wrapped in UniqueFd at once, so both ends are closed when the test returns.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  UniqueFd ours(ends[0]), peer(ends[1]);
  auto copy = duplicate(ours.get());
  ASSERT_TRUE(copy.has_value());
  // Both descriptors refer to one open socket, so shutting it down through the copy affects every
  // descriptor for it.
  shut_down(copy->get());
  char byte;
  // A read returning 0 means end of stream. Without the shutdown, this read would block forever.
  EXPECT_EQ(read_some(ours.get(), {&byte, 1}), 0u);
  EXPECT_EQ(read_some(peer.get(), {&byte, 1}), 0u);
  // F_GETFD still succeeds: shutdown ends the connection but does not close the descriptor.
  EXPECT_NE(::fcntl(ours.get(), F_GETFD), -1);
}

TEST(Sys, OpeningAMissingFileNamesTheError) {
  TempDir dir;
  auto file = open(dir.path() / "missing", O_RDONLY);
  ASSERT_FALSE(file.has_value());
  // The failing errno comes back as an error_code that compares equal to the matching std::errc.
  EXPECT_EQ(file.error(), std::errc::no_such_file_or_directory);
}

TEST(Sys, UniqueFdClosesWhenItGoesOutOfScope) {
  int raw = -1;
  {
    auto p = pipe();
    ASSERT_TRUE(p.has_value());
    raw = p->read.get();
    UniqueFd moved = std::move(p->read);
    // Moving out leaves the source invalid, so exactly one UniqueFd owns the descriptor and closes
    // it.
    EXPECT_FALSE(p->read.valid());
    EXPECT_EQ(moved.get(), raw);
  }
  // Outside the scope the number no longer names an open descriptor, so fcntl fails with -1.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

// Does nothing. Installing it keeps SIGUSR1 from ending the process while still letting the signal
// interrupt a blocked read.
void ignore_signal(int) {}

// Pieces written one by one, with signals landing on the reader meanwhile: the reader still gets every
// byte in one call.
TEST(Sys, ReadAllGathersShortReadsAndInterruptions) {
  struct sigaction action {};
  action.sa_handler = ignore_signal;  // no SA_RESTART: a blocked read fails with EINTR
  struct sigaction previous {};
  // The old disposition is kept so it can be restored once the reader has finished.
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  auto p = pipe();
  ASSERT_TRUE(p.has_value());
  const std::string expected = "first piece|second|third and last";
  // Ten bytes larger than the text, so read_all has to stop at end of file and report the count.
  // Here that count is 12 + 7 + 14 = 33 bytes.
  std::string got(expected.size() + 10, '\0');
  Result<std::size_t> result = 0;
  // Stops the signal loops once the reader has returned.
  std::atomic<bool> done = false;
  std::thread reader([&] {
    result = read_all(p->read.get(), got);
    done = true;
  });
  // These signals arrive while the reader is blocked on an empty pipe. Each EINTR must be retried
  // rather than returned as an error.
  for (int i = 0; i < 200 && !done; ++i) ::pthread_kill(reader.native_handle(), SIGUSR1);
  for (const std::string_view piece : {"first piece|", "second|", "third and last"}) {
    ASSERT_TRUE(write_all(p->write.get(), piece).has_value());
    for (int i = 0; i < 20 && !done; ++i) ::pthread_kill(reader.native_handle(), SIGUSR1);
  }
  // Closing the only write end gives end of file. That is what lets read_all return with a buffer
  // that is not full.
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
  // Together 4 MiB must arrive in order: all of first, then all of second.
  const std::string second(1 << 20, 'b');
  std::string got;
  std::thread reader([&] {
    std::array<char, 65536> buffer;
    // The loop ends on a failed read or on 0, which is end of file.
    while (auto n = read_some(p->read.get(), buffer)) {
      if (*n == 0) break;
      got.append(buffer.data(), *n);
    }
  });
  EXPECT_TRUE(write_all(p->write.get(), first, second).has_value());
  // Without this reset the reader would never see end of file, and join would hang.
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
  // From offset 6, "0123456789" has only 4 bytes left for the 8-byte buffer. pread_all stops at
  // the end and returns 4.
  auto n = pread_all(f->get(), out, 6);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(out.substr(0, *n), "6789");
  // file_info works on the open descriptor rather than on a path.
  auto info = file_info(f->get());
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->regular);
  EXPECT_EQ(info->size, 10u);
}

TEST(Sys, RandomBytesStopOnlyWhereTheSourceEnds) {
  TempDir dir;
  zelm::testing::write_file(dir.path() / "short", "abc");
  std::array<unsigned char, 32> bytes{};
  // The source has 3 bytes, fewer than the 32 asked for. The count says how many bytes were really
  // filled.
  auto n = random_bytes(dir.path() / "short", bytes);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 3u);
  // A source that does not end fills the whole buffer.
  auto full = random_bytes("/dev/urandom", bytes);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full, bytes.size());
  auto missing = random_bytes(dir.path() / "missing", bytes);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

// open_file accepts only regular files. A symlink is refused even when it leads to a regular file,
// and so are creating opens.
TEST(Sys, OpenFileTakesOnlyRegularFiles) {
  TempDir dir;
  const auto at = [&](const char* name) { return dir.path() / name; };
  zelm::testing::write_file(at("regular"), "content");
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(at("folder"));
  std::filesystem::create_symlink(at("regular"), at("link"));
  // Leads to a device, which is a second kind of non-regular target behind a link.
  std::filesystem::create_symlink("/dev/null", at("device-link"));
  // A FileError code from the library's own category, unlike the errno-based codes in the other
  // rows.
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
    // Rows run in order. So "created" does not exist when it is opened with O_EXCL, and the
    // "regular" row with O_CREAT finds the file already there.
    auto f = open_file(at(row.name), row.flags, 0600);
    if (row.expected) {
      ASSERT_FALSE(f.has_value());
      // Compared through default_error_condition, because the returned code and the row's code may
      // come from different categories.
      EXPECT_EQ(f.error().default_error_condition(), row.expected.default_error_condition());
    } else {
      ASSERT_TRUE(f.has_value()) << f.error().message();
      EXPECT_TRUE(closes_on_exec(f->get()));
      // Opened descriptors are returned in blocking mode.
      EXPECT_EQ(::fcntl(f->get(), F_GETFL) & O_NONBLOCK, 0);
    }
  }
  EXPECT_EQ(not_regular.message(), "not a regular file");
  // The O_APPEND | O_CREAT open of an existing file kept its content.
  EXPECT_EQ(zelm::testing::read_file(at("regular")), "content");
}

TEST(Sys, PrivateFoldersAndFilesAreOwnerOnlyWhateverTheUmask) {
  // Under umask 0277, a plain mkdir with mode 0700 would leave 0500. Getting exactly 0700 below
  // therefore means the mode is set without relying on the umask.
  for (const mode_t mask : {000, 022, 077, 0277}) {
    SCOPED_TRACE(mask);
    TempDir dir;
    const auto existing = dir.path() / "existing";
    ASSERT_EQ(::mkdir(existing.c_str(), 0755), 0);
    // chmod follows mkdir because mkdir's mode is cut by the umask that is in force at that
    // moment.
    ASSERT_EQ(::chmod(existing.c_str(), 0755), 0);
    zelm::testing::write_file(existing / "old.log", "old");
    ASSERT_EQ(::chmod((existing / "old.log").c_str(), 0644), 0);
    // Set after the fixtures are made, so only the calls under test run under this mask. The guard
    // restores the mask at the end of each iteration.
    UmaskGuard umask(mask);

    const auto deep = existing / "a" / "b" / "c";
    // Creates every missing level, a, b and c, below a folder that already exists.
    ASSERT_TRUE(make_private_folders(deep).has_value());
    EXPECT_TRUE(make_private_folders(deep).has_value());  // there already
    for (const auto& folder : {existing / "a", existing / "a" / "b", deep}) {
      SCOPED_TRACE(folder.string());
      EXPECT_EQ(mode_of(folder), 0700);
    }
    EXPECT_EQ(mode_of(existing), 0755);  // a folder that exists is left as it is

    auto created = open_private_file(deep / "new.log", O_WRONLY | O_APPEND);
    ASSERT_TRUE(created.has_value()) << created.error().message();
    EXPECT_EQ(mode_of(deep / "new.log"), 0600);
    // Opening a file that already exists tightens its mode from 0644 to 0600, keeps its content
    // and appends to it.
    auto reopened = open_private_file(existing / "old.log", O_WRONLY | O_APPEND);
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(mode_of(existing / "old.log"), 0600);
    ASSERT_TRUE(write_all(reopened->get(), "+").has_value());
    EXPECT_EQ(zelm::testing::read_file(existing / "old.log"), "old+");
    // Caller flags are passed through: O_EXCL on an existing file fails with file_exists.
    auto again = open_private_file(deep / "new.log", O_WRONLY | O_EXCL);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), std::errc::file_exists);

    // A file in the way.
    for (const auto& blocked : {existing / "old.log", existing / "old.log" / "sub"}) {
      SCOPED_TRACE(blocked.string());
      // Both cases fail with not_a_directory: the file is the last component in one and a middle
      // component in the other.
      auto made = make_private_folders(blocked);
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error(), std::errc::not_a_directory);
    }
  }
}

TEST(Sys, RestrictToOwnerTakesOthersPermissionsOffEntriesOfOursOnly) {
  TempDir dir;
  const auto target = dir.path() / "target";
  zelm::testing::write_file(target, "x");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  struct Row {
    std::string name;
    bool folder;
    mode_t before;
    bool changed;
    int after;
  };
  // In each row, after is before with the group and other bits cleared. For example 0755 becomes
  // 0700 and 01777 becomes 01700, which keeps the sticky bit. changed is false only where those
  // bits were already clear.
  const Row rows[] = {
      {"file 0644", false, 0644, true, 0600},  {"file 0666", false, 0666, true, 0600},
      {"file 0755", false, 0755, true, 0700},  {"file 0600", false, 0600, false, 0600},
      {"file 0640", false, 0640, true, 0600},  {"file 0604", false, 0604, true, 0600},
      {"folder 0755", true, 0755, true, 0700}, {"folder 0700", true, 0700, false, 0700},
      {"folder 0777", true, 0777, true, 0700}, {"folder 01777", true, 01777, true, 01700},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto path = dir.path() / row.name;
    if (row.folder) {
      // Made as 0700 and then set by chmod to the row's mode, because the umask could cut the
      // mkdir mode.
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    } else {
      zelm::testing::write_file(path, "x");
    }
    ASSERT_EQ(::chmod(path.c_str(), row.before), 0);
    auto changed = restrict_to_owner(path);
    ASSERT_TRUE(changed.has_value()) << changed.error().message();
    EXPECT_EQ(*changed, row.changed);
    EXPECT_EQ(mode_of(path), row.after);
  }

  // A link is left alone, and so is what it leads to.
  std::filesystem::create_symlink(target, dir.path() / "link");
  // The link is not followed: the result is false and the target keeps 0644.
  auto through_link = restrict_to_owner(dir.path() / "link");
  ASSERT_TRUE(through_link.has_value());
  EXPECT_FALSE(*through_link);
  EXPECT_EQ(mode_of(target), 0644);

  auto missing = restrict_to_owner(dir.path() / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  // Another user's entry (only root can make one here).
  if (::geteuid() == 0) {
    const auto theirs = dir.path() / "theirs";
    zelm::testing::write_file(theirs, "x");
    ASSERT_EQ(::chmod(theirs.c_str(), 0644), 0);
    // Giving the file to another user id needs root, which is why this block checks geteuid.
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    auto other = restrict_to_owner(theirs);
    ASSERT_TRUE(other.has_value());
    // An entry that is not ours is reported as unchanged and keeps its mode.
    EXPECT_FALSE(*other);
    EXPECT_EQ(mode_of(theirs), 0644);
  }
}

TEST(Sys, ReadFileStopsPastItsCap) {
  TempDir dir;
  const auto file = dir.path() / "f";
  zelm::testing::write_file(file, std::string(40000, 'a'));
  // The cap is inclusive: a 40000-byte file read with cap 40000 comes back whole.
  EXPECT_EQ(read_file(file, 40000), std::string(40000, 'a'));
  // One byte over the cap fails with file_too_large instead of returning a cut-off file.
  EXPECT_EQ(read_file(file, 39999), std::unexpected(std::make_error_code(std::errc::file_too_large)));
}

// entry_info describes the path itself without following links, as lstat does.
TEST(Sys, EntryInfoDescribesTheEntryItselfNeverALinksTarget) {
  TempDir dir;
  const auto at = [&](const char* name) { return dir.path() / name; };
  zelm::testing::write_file(at("regular"), "12345");
  // A second name for the same inode, so the link count is 2 and inode and device match.
  std::filesystem::create_hard_link(at("regular"), at("second-name"));
  std::filesystem::create_directory(at("folder"));
  // The link stores the relative text "regular". That stored text is what its size of 7 measures.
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
  // Checked apart from the table, because a folder's size depends on the filesystem.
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
  // Both values must match what sysconf reports for this system.
  EXPECT_EQ(page_size(), static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(clock_ticks_per_second(), static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK)));
}

TEST(Sys, RandomNamesAreFreshHexadecimal) {
  const auto a = random_name("p-");
  const auto b = random_name("p-");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  for (const std::string& name : {*a, *b}) {
    // The prefix plus 32 hex digits, which is 16 random bytes.
    ASSERT_EQ(name.size(), 2U + 32U) << name;
    EXPECT_TRUE(name.starts_with("p-"));
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 2), std::string::npos) << name;
  }
  // random_hex gives two lowercase digits per byte. A count of 0 gives an empty string.
  for (const std::size_t count : {0u, 1u, 32u}) {
    const auto hex = random_hex(count);
    ASSERT_TRUE(hex.has_value());
    EXPECT_EQ(hex->size(), 2 * count);
    EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos) << *hex;
  }
  // Every digit turns up: the bytes are spread over the whole range.
  const auto many = random_hex(256);
  ASSERT_TRUE(many.has_value());
  // 512 digits. The chance that one given digit never turns up is (15/16)^512, about 4.5e-15, so a
  // miss cannot plausibly come from chance.
  EXPECT_EQ(std::set<char>(many->begin(), many->end()).size(), 16u);
}

TEST(Sys, ProcessExistsUntilReaped) {
  EXPECT_TRUE(process_exists(::getpid()));
  EXPECT_TRUE(process_exists(1));  // someone else's: still there
  // 0 is not a process id and must report false.
  EXPECT_FALSE(process_exists(0));
  const pid_t child = ::fork();
  // The child uses _exit, so it leaves without running the parent's exit handlers or test
  // teardown.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  wait_and_reap(child);
  // Once reaped, the id no longer counts as existing.
  EXPECT_FALSE(process_exists(child));
}

// A Latch lets a blocked wait_for_input end without any input. Once set, it wins over input.
TEST(Sys, AWaitForInputEndsOnInputOrOnTheLatchWhicheverIsThere) {
  auto p = pipe();
  auto latch = Latch::create();
  ASSERT_TRUE(p && latch);
  EXPECT_TRUE(closes_on_exec(latch->fd()));
  EXPECT_FALSE(latch->is_set());
  ASSERT_TRUE(write_all(p->write.get(), "x"));
  // With a byte waiting and the latch clear, the wait reports input.
  EXPECT_EQ(wait_for_input(p->read.get(), *latch), Ready::input);
  // A waiter on an empty descriptor is woken by a latch set elsewhere.
  char byte;
  // Draining the byte leaves the pipe empty, so only the latch can end the next wait.
  ASSERT_EQ(read_some(p->read.get(), {&byte, 1}), 1u);
  // Set from another thread, while the main thread is blocked or about to block.
  std::thread setter([&] { latch->set(); });
  EXPECT_EQ(wait_for_input(p->read.get(), *latch), Ready::stopped);
  setter.join();
  // Set, it stays set and wins over input; setting again changes nothing.
  latch->set();
  ASSERT_TRUE(write_all(p->write.get(), "x"));
  EXPECT_TRUE(latch->is_set());
  // Input is pending, yet a set latch still decides the result.
  EXPECT_EQ(wait_for_input(p->read.get(), *latch), Ready::stopped);
  // With no descriptor to watch at all, the latch alone decides.
  EXPECT_EQ(wait_for_input(-1, *latch), Ready::stopped);
}

TEST(Sys, AFileLockIsHeldByOneOpenFileAtATime) {
  TempDir dir;
  auto folder = open_folder(dir.path());
  ASSERT_TRUE(folder);
  auto first = open_at(folder->get(), "lock", O_RDWR | O_CREAT, 0600);
  // A second, separate open of the same file, made by the same process.
  auto second = open_at(folder->get(), "lock", O_RDWR);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(closes_on_exec(first->get()));
  EXPECT_EQ(try_lock(first->get()), true);
  // The lock belongs to the open file, not the process: a second open in the same process is
  // refused.
  EXPECT_EQ(try_lock(second->get()), false);
  first->reset();
  // Closing the holder frees the lock for the other open.
  EXPECT_EQ(try_lock(second->get()), true);
  EXPECT_TRUE(remove_at(folder->get(), "lock"));
  // Removing an entry twice fails the second time with no_such_file_or_directory.
  EXPECT_EQ(remove_at(folder->get(), "lock").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(open_at(folder->get(), "missing", O_RDONLY).error(), std::errc::no_such_file_or_directory);
}

// The folder's path is longer than a socket address can hold: the socket is
// reached through the folder's descriptor.
TEST(Sys, ALocalSocketInAFolderIsOwnerOnlyAndTakesThisUsersConnections) {
  TempDir dir;
  // 120 characters for one component, added to the TempDir path, exceed the 108 bytes of a Linux
  // sun_path.
  const std::filesystem::path deep = dir.path() / std::string(120, 'd');
  std::filesystem::create_directories(deep);
  auto folder = open_folder(deep);
  ASSERT_TRUE(folder);
  // Binds by name relative to the folder descriptor, which sidesteps the path length.
  auto listening = listen_local(folder->get(), deep, "s.sock", 4);
  ASSERT_TRUE(listening) << listening.error().message();
  struct stat info {};
  ASSERT_EQ(::stat((deep / "s.sock").c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // The socket file is created owner-only, with mode 0600.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto client = connect_local(folder->get(), deep, "s.sock");
  ASSERT_TRUE(client) << client.error().message();
  auto peer = accept(listening->get());
  ASSERT_TRUE(peer);
  EXPECT_TRUE(closes_on_exec(peer->get()));
  // The peer's credentials show the same user as this process.
  EXPECT_TRUE(peer_is_same_user(peer->get()));
  EXPECT_TRUE(send_all(client->get(), "hi"));
  char text[2];
  // read_all returns once the 2-byte buffer is full. It does not wait for end of stream.
  EXPECT_EQ(read_all(peer->get(), text), 2u);
  EXPECT_TRUE(remove_at(folder->get(), "s.sock"));
  // With the name removed, connecting fails with no_such_file_or_directory.
  EXPECT_EQ(connect_local(folder->get(), deep, "s.sock").error(), std::errc::no_such_file_or_directory);
}

TEST(Sys, TheOpenFileLimitIsRaisedWithinTheHardLimitAndNeverLowered) {
  // Asking for 0 changes nothing and reports the current soft limit.
  const auto now = raise_open_file_limit(0);
  ASSERT_TRUE(now.has_value());
  // At least the three standard streams must fit.
  EXPECT_GE(*now, 3u);
  // A request below the current limit leaves it unchanged.
  EXPECT_EQ(raise_open_file_limit(1), *now);
  const auto raised = raise_open_file_limit(*now + 1);
  ASSERT_TRUE(raised.has_value());
  // Raising is bounded by the hard limit, so the result may be below what was asked. It is never
  // below the old value.
  EXPECT_GE(*raised, *now);
}

TEST(Sys, OwnExecutableIsThisTestProgram) {
  auto own = own_executable_path();
  ASSERT_TRUE(own.has_value());
  // Matches the name of the built test binary.
  EXPECT_EQ(own->filename(), "platform_test");
}

TEST(Sys, ThreadNamesAreCutToWhatTheSystemKeeps) {
  std::string seen;
  // Runs in its own thread so the main thread's name is not changed.
  std::thread([&] {
    set_thread_name("ravilo-worker-setup");
    char name[64] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    seen = name;
  }).join();
  // Linux keeps 15 characters plus a terminating NUL. "ravilo-worker-setup" is cut to its first 15
  // characters.
  EXPECT_EQ(seen, "ravilo-worker-s");
}

TEST(Sys, SpawnedProcessGetsItsStreamsAndItsExitIsSeenBeforeReaping) {
  // Both values of end_with_us go through the same checks.
  for (const bool end_with_us : {false, true}) {
    SCOPED_TRACE(end_with_us ? "ending with us" : "plain");
    auto in = pipe();
    auto out = pipe();
    ASSERT_TRUE(in && out);
    // The environment is exactly env. The script reads one line, echoes it with ZELM_X, and exits
    // with code 7.
    auto pid = spawn({.program = "/bin/sh",
                      .args = {"-c", "read line; echo \"got $line $ZELM_X\"; exit 7"},
                      .env = {"ZELM_X=yes"},
                      .working_dir = std::nullopt,
                      .stdin_fd = in->read.get(),
                      .stdout_fd = out->write.get(),
                      .stderr_fd = out->write.get(),
                      .end_with_us = end_with_us});
    ASSERT_TRUE(pid.has_value()) << pid.error().message();
    // The parent's copies of the child's ends must be closed. While the parent holds out->write,
    // read_all would never see end of file.
    in->read.reset();
    out->write.reset();
    ASSERT_TRUE(write_all(in->write.get(), "hello\n").has_value());
    // Gives the shell end of file after the single line.
    in->write.reset();
    std::string got(64, '\0');
    // Stops at end of file when the shell exits, after the 14 bytes of "got hello yes\n".
    auto n = read_all(out->read.get(), got);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(got.substr(0, *n), "got hello yes\n");
    // Sees the exit without reaping the child. Reaping is a separate step, done by reap.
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
}

TEST(Sys, SpawnedProcessesStartWithDefaultSignalsAndOnlyTheirThreeStreams) {
  // What this thread ignores and blocks, and a descriptor opened without close-on-exec, stay out.
  const auto previous = ::signal(SIGPIPE, SIG_IGN);
  // SIGIGN for SIGPIPE, a blocked SIGUSR1 and a descriptor without close-on-exec are all set up
  // here, and none of them may reach the child.
  sigset_t usr1;
  sigset_t old;
  ::sigemptyset(&usr1);
  ::sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old);
  // Opened with plain open, so it has no close-on-exec. Only spawn keeping extra descriptors out
  // stops the child from inheriting it.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  for (const bool end_with_us : {false, true}) {
    SCOPED_TRACE(end_with_us ? "ending with us" : "plain");
    TempDir dir;
    auto out = pipe();
    auto in = pipe();
    ASSERT_TRUE(out && in);
    // ls lists the shell's own descriptors, pwd shows the working folder, and grep reports the
    // blocked and ignored masks.
    auto pid = spawn({.program = "/bin/sh",
                      // The shell blocks signals around its own children: the last command reads its own.
                      .args = {"-c", "ls /proc/$$/fd; pwd; exec grep -E '^Sig(Blk|Ign)' /proc/self/status"},
                      .env = {},
                      .working_dir = dir.path(),
                      .stdin_fd = in->read.get(),
                      .stdout_fd = out->write.get(),
                      .stderr_fd = out->write.get(),
                      .end_with_us = end_with_us});
    ASSERT_TRUE(pid.has_value()) << pid.error().message();
    // Only the write end is closed. The child's stdin pipe stays open, because the script never
    // reads it.
    out->write.reset();
    std::string got(512, '\0');
    auto n = read_all(out->read.get(), got);
    ASSERT_TRUE(n.has_value());
    got.resize(*n);
    // canonical resolves links in the TempDir path, which pwd prints resolved. SigBlk must be all
    // zeros even though SIGUSR1 is blocked here.
    const std::string head = "0\n1\n2\n" + std::filesystem::canonical(dir.path()).string() +
                             "\nSigBlk:\t0000000000000000\nSigIgn:\t";
    ASSERT_TRUE(got.starts_with(head)) << got;
    // The C library's own two signals, which its posix_spawn leaves ignored, aside.
    const unsigned long long library_own = (1ULL << 31) | (1ULL << 32);
    // The hex mask after "SigIgn:\t" must be zero once the two library bits are masked off, so
    // SIGPIPE is not ignored in the child.
    EXPECT_EQ(std::stoull(got.substr(head.size()), nullptr, 16) & ~library_own, 0u) << got;
    wait_and_reap(*pid);
  }
  ::close(leaky);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::signal(SIGPIPE, previous);
}

// `/bin/cat` with its input and output on pipes, to show it is alive by echoing a line.
struct Cat {
  // Stays -1 when start_cat fails, which callers catch with ASSERT_GT.
  pid_t pid = -1;
  UniqueFd in;
  UniqueFd out;
  // cat copies its input to its output. read_all returns once line.size() bytes have filled the
  // buffer, because cat is still running and sends no end of file.
  bool echoes(std::string_view line) {
    if (!write_all(in.get(), line)) return false;
    std::string got(line.size(), '\0');
    auto n = read_all(out.get(), got);
    return n && *n == line.size() && got == line;
  }
};
Cat start_cat() {
  auto in = pipe();
  auto out = pipe();
  // A default Cat is the failure result.
  if (!in || !out) return {};
  auto pid = spawn({.program = "/bin/cat",
                    .args = {},
                    .env = {},
                    .working_dir = std::nullopt,
                    .stdin_fd = in->read.get(),
                    .stdout_fd = out->write.get(),
                    .stderr_fd = out->write.get()});
  if (!pid) return {};
  // Only the parent's ends move into Cat. The child's ends close when the pipe results go out of
  // scope, so a read sees end of file once cat exits.
  return {*pid, std::move(in->write), std::move(out->read)};
}

TEST(Sys, AProcessIdentityIsItsStartItsParentAndItsExecutable) {
  auto own = process_identity(::getpid());
  ASSERT_TRUE(own.has_value()) << own.error().message();
  EXPECT_FALSE(own->start.empty());
  EXPECT_EQ(own->parent, ::getppid());
  EXPECT_EQ(own->executable, own_executable_path());
  // Two lookups of the same living process give equal identities.
  EXPECT_EQ(process_identity(::getpid()), own);  // the same every time

  Cat cat = start_cat();
  ASSERT_GT(cat.pid, 0);
  // A successful echo proves cat has already replaced the forked image, so the executable seen
  // next is cat and not the test program.
  ASSERT_TRUE(cat.echoes("ping\n"));
  auto child = process_identity(cat.pid);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  EXPECT_EQ(child->parent, ::getpid());
  // canonical, because /bin/cat may be reached through a link.
  EXPECT_EQ(child->executable, std::filesystem::canonical("/bin/cat"));
  // Ended, reaped or not, it is no longer there.
  cat.in.reset();
  (void)wait_for_exit(cat.pid);
  // Exited but not yet reaped, the process already counts as gone.
  EXPECT_EQ(process_identity(cat.pid).error(), std::errc::no_such_process);
  reap(cat.pid);
  EXPECT_EQ(process_identity(cat.pid).error(), std::errc::no_such_process);
  // 0 and -1 name no single process and get the same error.
  EXPECT_EQ(process_identity(0).error(), std::errc::no_such_process);
  EXPECT_EQ(process_identity(-1).error(), std::errc::no_such_process);
}

TEST(Sys, AProcessIsEndedOnlyWhileItIsTheOneThatStartedThen) {
  Cat cat = start_cat();
  ASSERT_GT(cat.pid, 0);
  // Records the start string that later calls must match.
  auto identity = process_identity(cat.pid);
  ASSERT_TRUE(identity.has_value());

  // Another start: the id now names some other process, which is left alone.
  for (const std::string& other : {std::string(), identity->start + "0", "x" + identity->start}) {
    SCOPED_TRACE(other);
    // An empty start, a start with an extra digit, and a start with a prefix all fail to match, so
    // only the exact start string counts.
    auto ended = end_process_if_same(cat.pid, other, std::chrono::seconds(10));
    ASSERT_TRUE(ended.has_value()) << ended.error().message();
    // A mismatch is not an error: the result is false and the process is left running.
    EXPECT_FALSE(*ended);
    EXPECT_TRUE(cat.echoes("still here\n"));
  }

  // With a matching start, the process is ended within the 10-second limit.
  auto ended = end_process_if_same(cat.pid, identity->start, std::chrono::seconds(10));
  ASSERT_TRUE(ended.has_value()) << ended.error().message();
  EXPECT_TRUE(*ended);
  // exited is false because cat ended by a signal, not by calling exit.
  EXPECT_FALSE(wait_for_exit(cat.pid).exited);  // by the signal
  reap(cat.pid);

  // Nothing at that id any more.
  ended = end_process_if_same(cat.pid, identity->start, std::chrono::seconds(10));
  ASSERT_TRUE(ended.has_value());
  // Once the process is reaped, a stale start no longer matches anything, and the result is false
  // rather than an error.
  EXPECT_FALSE(*ended);
}

// Failures to start come back from spawn itself as the errno of the failed step, not as an exit
// status of a child.
TEST(Sys, ASpawnThatCannotStartSaysWhy) {
  TempDir dir;
  // A script that lacks execute permission, so exec refuses it with permission_denied.
  zelm::testing::write_file(dir.path() / "plain", "#!/bin/sh\n");
  struct Row {
    std::string name;
    std::filesystem::path program;
    std::optional<std::filesystem::path> working_dir;
    std::errc error;
  };
  const Row rows[] = {
      {"missing program", dir.path() / "missing", std::nullopt, std::errc::no_such_file_or_directory},
      {"not executable", dir.path() / "plain", std::nullopt, std::errc::permission_denied},
      {"missing working folder", "/bin/true", dir.path() / "missing", std::errc::no_such_file_or_directory},
  };
  for (const bool end_with_us : {false, true}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name + (end_with_us ? ", ending with us" : ", plain"));
      auto p = pipe();
      ASSERT_TRUE(p.has_value());
      // The same pipe serves all three streams. It is only needed so spawn has valid descriptors.
      auto pid = spawn({.program = row.program,
                        .args = {},
                        .env = {},
                        .working_dir = row.working_dir,
                        .stdin_fd = p->read.get(),
                        .stdout_fd = p->write.get(),
                        .stderr_fd = p->write.get(),
                        .end_with_us = end_with_us});
      ASSERT_FALSE(pid.has_value());
      EXPECT_EQ(pid.error(), row.error);
    }
  }
}

TEST(Sys, AnExitByASignalNamesTheSignal) {
  // All three streams go to /dev/null, so any output from the shell is thrown away.
  const auto null_fd = open("/dev/null", O_RDWR);
  ASSERT_TRUE(null_fd.has_value());
  const int fd = null_fd->get();
  struct Row {
    const char* script;
    const char* text;
  };
  // A kill reports the signal number. A normal exit reports its code, and a code of 0 is still
  // written out.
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
    // The description comes from the ExitWait captured before reaping, so reaping does not change
    // it.
    reap(*pid);
    EXPECT_EQ(exit_description(exit), row.text);
  }
}

}  // namespace
}  // namespace zelm::platform::sys
