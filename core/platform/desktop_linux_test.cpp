// The desktop on Linux: where downloads go (the XDG user folders, then $HOME/Downloads) and the system's own
// name. GLib reads the user folders once per process, so each case is read in a child of its own.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include "platform/desktop.hpp"
#include "zelm/testing/files.hpp"
#include "zelm/testing/helper_process.hpp"
#include "zelm/testing/temp_dir.hpp"

namespace zelm::platform {
namespace {
namespace fs = std::filesystem;

// The downloads folder as a fresh process with this environment finds it ("<none>" when there is none).
std::string downloads_folder_with(const std::optional<std::string>& home,
                                  const std::optional<std::string>& config) {
  // The child writes its one-line answer into this pipe and the parent reads it back.
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  // The environment changes below stay in the child, so this test process keeps its own HOME and
  // XDG_CONFIG_HOME.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    // An empty optional removes the variable entirely rather than setting it empty, so the "no
    // home folder" row sees HOME absent.
    if (home)
      ::setenv("HOME", home->c_str(), 1);
    else
      ::unsetenv("HOME");
    if (config)
      ::setenv("XDG_CONFIG_HOME", config->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
    // Runs with the environment just set, in a process that has not looked up the user folders
    // before.
    const auto folder = downloads_folder();
    // The trailing newline is stripped again at the end, so the answer compares equal to the row's
    // folder.
    const std::string said = (folder ? folder->string() : "<none>") + "\n";
    (void)!::write(out[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(out[1]);
  // The write end is already closed on both paths, so the read below ends once the child exits.
  if (pid < 0) {
    ::close(out[0]);
    return "fork failed";
  }
  // The read is bounded by 4096 bytes and a deadline ten seconds away, so a stuck child cannot
  // hang the test.
  std::string said =
      testing::read_output(out[0], 4096, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  ::close(out[0]);
  // Reaps the child; its exit status is not checked, only the text it wrote.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A failure message such as "pipe failed" has no newline and comes back unchanged.
  if (!said.empty() && said.back() == '\n') said.pop_back();
  return said;
}

TEST(Desktop, DownloadsFolderFromTheUserFoldersWithFallbacks) {
  testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path config = dir.path() / "config";
  // Never holds a user-dirs.dirs, for the rows where the file is missing.
  const fs::path bare = dir.path() / "bare-config";
  fs::create_directories(home / ".config");
  fs::create_directories(config);
  fs::create_directories(bare);
  // Used only when XDG_CONFIG_HOME is unset: the "no user folders file" row sets it to `bare` and
  // gets $HOME/Downloads instead.
  testing::write_file(home / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/In Home Config\"\n");

  struct Row {
    std::string what;
    std::string user_dirs;  // written into `config`; empty: no file there
    std::optional<std::string> home;
    std::optional<std::string> config;
    std::string folder;
  };
  // E.g. "$HOME/Fetched" with HOME set to `home` expands to home/Fetched.
  const Row rows[] = {
      {"below the home folder",
       "# written by the desktop\nXDG_DESKTOP_DIR=\"$HOME/Desk\"\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n",
       home.string(), config.string(), (home / "Fetched").string()},
      {"an absolute folder", "XDG_DOWNLOAD_DIR=\"/srv/downloads\"\n", home.string(), config.string(),
       "/srv/downloads"},
      {"no downloads entry", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", home.string(), config.string(),
       (home / "Downloads").string()},
      {"no user folders file", "", home.string(), bare.string(), (home / "Downloads").string()},
      {"the config folder under the home folder", "", home.string(), std::nullopt,
       (home / "In Home Config").string()},
      {"no home folder and no entry", "", std::nullopt, bare.string(), "<none>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Clears the previous row's file; removing a missing file just returns false.
    fs::remove(config / "user-dirs.dirs");
    if (!row.user_dirs.empty()) testing::write_file(config / "user-dirs.dirs", row.user_dirs);
    EXPECT_EQ(downloads_folder_with(row.home, row.config), row.folder);
  }
}

TEST(Desktop, TheSystemsOwnName) {
  const SystemDescription system = describe_system();
  // kernel_text starts with uname's system name, which is "Linux" here.
  EXPECT_EQ(system.kernel.rfind("Linux ", 0), 0u) << system.kernel;
  // The name os-release gives, quotes removed.
  std::ifstream release("/etc/os-release");
  // The second place os-release may live when /etc has none.
  if (!release) release.open("/usr/lib/os-release");
  std::string line;
  std::optional<std::string> pretty;
  while (std::getline(release, line)) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    // 12 is the length of "PRETTY_NAME=".
    std::string value = line.substr(12);
    // Drops the first and last character, e.g. "\"Example OS 1\"" becomes Example OS 1.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\''))
      value = value.substr(1, value.size() - 2);
    // A later PRETTY_NAME line overrides an earlier one.
    pretty = value;
  }
  if (!pretty) GTEST_SKIP() << "this system has no os-release name";
  // Both sides are optionals, so describe_system must also give a name.
  EXPECT_EQ(system.os, pretty);
}

}  // namespace
}  // namespace zelm::platform
