// The XDG sign-in entry: where it goes, its Exec line for awkward paths, and writing and removing it.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/autostart.hpp"
#include "zelm/testing/env_guard.hpp"
#include "zelm/testing/files.hpp"
#include "zelm/testing/temp_dir.hpp"

namespace zelm::platform {
namespace {

namespace fs = std::filesystem;

// Looks for "\nExec=" so that only a key at the start of a line matches; 6 is that marker's
// length. The value runs to the next line break, or to the end of the text when there is none. The
// result is empty when there is no Exec line.
std::string exec_line(const std::string& entry) {
  const auto at = entry.find("\nExec=");
  if (at == std::string::npos) return "";
  return entry.substr(at + 6, entry.find('\n', at + 1) - at - 6);
}

// Each row is written as C++ literals: "\\\\" in the source is two backslashes in the file. For
// example, `a"b` must appear in the file as `"/opt/a\\"b/app"`.
TEST(XdgAutostart, TheExecLineQuotesWhatTheDesktopEntryRulesReserve) {
  struct Row {
    const char* path;
    const char* exec;  // as written in the file
  };
  const Row rows[] = {
      {"/usr/bin/ravilo-worker-ui", "/usr/bin/ravilo-worker-ui --background"},
      {"/opt/ZELM Worker/bin/ravilo-worker-ui", "\"/opt/ZELM Worker/bin/ravilo-worker-ui\" --background"},
      // Inside quotes `"`, `$`, `` ` `` and `\` take a backslash, which the value's own escaping doubles.
      {"/opt/a\"b/app", "\"/opt/a\\\\\"b/app\" --background"},
      {"/opt/$HOME/app", "\"/opt/\\\\$HOME/app\" --background"},
      {"/opt/a`b/app", "\"/opt/a\\\\`b/app\" --background"},
      {"/opt/a\\b/app", "\"/opt/a\\\\\\\\b/app\" --background"},
      {"/opt/it's/app", "\"/opt/it's/app\" --background"},
      // A percent sign would start a field code.
      {"/opt/100%/app", "/opt/100%%/app --background"},
      {"/opt/Zürich/app", "/opt/Zürich/app --background"},
  };
  for (const Row& row : rows) {
    // Names the path of a failing row in the test output.
    SCOPED_TRACE(row.path);
    const auto entry = xdg_autostart_entry(row.path);
    ASSERT_TRUE(entry.has_value()) << entry.error();
    EXPECT_EQ(exec_line(*entry), row.exec);
  }
  // The whole entry is compared once, for a plain path, so the order and text of every fixed line
  // are checked too.
  EXPECT_EQ(xdg_autostart_entry("/usr/bin/ravilo-worker-ui"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=ZELM Worker\n"
            "Comment=Starts ZELM Worker in the background when you sign in\n"
            "Exec=/usr/bin/ravilo-worker-ui --background\n"
            "Icon=ravilo-worker-ui\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  const std::string line_break = "the path holds a line break or another control character";
  // Without the control-character check, this path would put a second Exec line into the entry.
  EXPECT_EQ(xdg_autostart_entry("/opt/a\nExec=/bin/evil/app"), std::unexpected(line_break));
  // A tab is a control character, so it is refused even though it is also a reserved character.
  EXPECT_EQ(xdg_autostart_entry("/opt/a\tb/app"), std::unexpected(line_break));
  // The byte 0xff never occurs in UTF-8, so this path fails the UTF-8 check.
  EXPECT_EQ(xdg_autostart_entry("/opt/\xff/app"), std::unexpected(std::string("the path is not UTF-8 text")));
}

TEST(XdgAutostart, TheEntryGoesToTheConfigFolderTheEnvironmentNames) {
  struct Row {
    const char* name;
    std::optional<std::string> config_home;
    std::optional<std::string> home;
    std::optional<fs::path> expected;
  };
  // A nullopt stands for a variable that is not set. The relative and empty rows check the
  // fallbacks: a relative XDG_CONFIG_HOME is passed over for HOME, and an empty HOME gives no path
  // at all.
  const Row rows[] = {
      {"XDG_CONFIG_HOME", "/cfg", "/home/o", fs::path("/cfg/autostart/ravilo-worker-ui.desktop")},
      {"a relative XDG_CONFIG_HOME is ignored", "cfg", "/home/o",
       fs::path("/home/o/.config/autostart/ravilo-worker-ui.desktop")},
      {"HOME only", std::nullopt, "/home/o", fs::path("/home/o/.config/autostart/ravilo-worker-ui.desktop")},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
      {"an empty HOME", std::nullopt, "", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A guard is made inside the loop, so each row sets both variables afresh.
    zelm::testing::EnvGuard env;
    env.set("XDG_CONFIG_HOME", row.config_home);
    env.set("HOME", row.home);
    EXPECT_EQ(autostart_entry_path(), row.expected);
  }
}

TEST(XdgAutostart, OnWritesTheEntryOnceAndOffRemovesIt) {
  const zelm::testing::TempDir dir;
  zelm::testing::EnvGuard env;
  // Points XDG_CONFIG_HOME into a temporary folder, so the test writes nothing under the real
  // home. Its "config" folder does not exist yet, so turning the entry on must create it.
  env.set("XDG_CONFIG_HOME", (dir.path() / "config").string());
  const fs::path entry = dir.path() / "config" / "autostart" / "ravilo-worker-ui.desktop";

  // Nothing has been written yet, so this checks that a missing entry is no error when turning
  // off.
  EXPECT_TRUE(set_autostart(false, "/usr/bin/ravilo-worker-ui").has_value()) << "nothing to remove yet";
  ASSERT_TRUE(set_autostart(true, "/usr/bin/ravilo-worker-ui").has_value());
  EXPECT_EQ(zelm::testing::read_file(entry), xdg_autostart_entry("/usr/bin/ravilo-worker-ui").value());
  struct stat first {};
  ASSERT_EQ(::stat(entry.c_str(), &first), 0);
  // The same entry again leaves the file alone; another executable rewrites it.
  ASSERT_TRUE(set_autostart(true, "/usr/bin/ravilo-worker-ui").has_value());
  struct stat again {};
  ASSERT_EQ(::stat(entry.c_str(), &again), 0);
  // The inode is the same after the second call, showing the file was left in place.
  EXPECT_EQ(again.st_ino, first.st_ino);
  // A different executable changes the Exec line, so the text differs and the file is rewritten.
  ASSERT_TRUE(set_autostart(true, "/opt/zelm/bin/ravilo-worker-ui").has_value());
  EXPECT_EQ(exec_line(zelm::testing::read_file(entry)), "/opt/zelm/bin/ravilo-worker-ui --background");

  ASSERT_TRUE(set_autostart(false, "/opt/zelm/bin/ravilo-worker-ui").has_value());
  EXPECT_FALSE(fs::exists(entry));
  // Removal deletes only the entry file, never its folder.
  EXPECT_TRUE(fs::exists(entry.parent_path())) << "the folder is the desktop's, and stays";

  // The message quotes the path with its line break shown as a backslash and n, then adds the
  // reason exec_argument gave.
  EXPECT_EQ(set_autostart(true, "/opt/a\nb"),
            std::unexpected(std::string(
                "cannot start at sign-in from \"/opt/a\\nb\": the path holds a line break or another control "
                "character")));
}

}  // namespace
}  // namespace zelm::platform
