// systemInfo, saveDiagnostics and openDownloadsFolder as the page calls them: the file saved whole into the
// downloads folder under a name that cannot leave it, and only the folder a file went to opened, from the
// window only.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "platform/desktop.hpp"
#include "shell/app_state.hpp"
#include "shell/bridge.hpp"
#include "shell/commands.hpp"
#include "shell/version.hpp"
#include "zelm/testing/fake_opener.hpp"
#include "zelm/testing/files.hpp"
#include "zelm/testing/modes.hpp"
#include "zelm/testing/temp_dir.hpp"

namespace zelm::shell {
namespace {
namespace fs = std::filesystem;

// "ok <json>", "<CODE>: <message>" or "rejected: <text>".
std::string call(AppState& state, const std::string& command, const json::Value& args) {
  // The table is built once for every test in this file, and each call goes through dispatch as
  // the page's calls do. Argument checks and errors therefore come from the real path.
  static const CommandTable table = build_command_table();
  const CommandResult got = dispatch(state, table, command, args);
  if (got) return "ok " + got->dump();
  // A CoreError prints as "code: message". Anything else in the error variant is read as a
  // Rejection, the text given for bad arguments.
  if (const auto* core = std::get_if<CoreError>(&got.error())) return core->code + ": " + core->message;
  return "rejected: " + std::get<Rejection>(got.error()).text;
}

TEST(SystemCommands, SystemInfoNamesTheAppAndTheSystem) {
  AppState state;
  const platform::SystemDescription system = platform::describe_system();
  json::Ordered expected = json::Ordered::object();
  expected["appVersion"] = app_version;
  // Spelled out here rather than with json::or_null, so the test itself states that an absent os
  // becomes JSON null.
  expected["os"] = system.os ? json::Ordered(*system.os) : json::Ordered(nullptr);
  expected["kernel"] = system.kernel;
  EXPECT_EQ(call(state, "systemInfo", json::Value::object()), "ok " + expected.dump());
  // On the machine running the test, the kernel must be named even where os is null.
  EXPECT_FALSE(system.kernel.empty());
}

TEST(SystemCommands, SaveDiagnostics) {
  testing::TempDir home;
  const fs::path folder = home.path() / "Downloads";
  struct Row {
    std::string what;
    json::Value args;
    std::string answer;
  };
  // The rows run in order against one state. The second row finds the first row's file, so its
  // name gains " (1)" before the extension. "path" is the full path, while "shown" is the same
  // path under the home folder written with "~".
  const Row rows[] = {
      {"a new file",
       {{"name", "zelm-diagnostics-1.json"}, {"text", "{\"a\":1}"}},
       "ok {\"path\":\"" + (folder / "zelm-diagnostics-1.json").string() +
           "\",\"shown\":\"~/Downloads/zelm-diagnostics-1.json\"}"},
      {"the same name again",
       {{"name", "zelm-diagnostics-1.json"}, {"text", "second"}},
       "ok {\"path\":\"" + (folder / "zelm-diagnostics-1 (1).json").string() +
           "\",\"shown\":\"~/Downloads/zelm-diagnostics-1 (1).json\"}"},
      {"a name that leaves the folder",
       {{"name", "../.bashrc"}, {"text", "x"}},
       "DOWNLOAD_NAME: the file name must be 1 to 128 letters, digits, \"-\", \"_\" or \".\", not starting "
       "with "
       "\".\""},
      {"an absolute name",
       {{"name", "/etc/passwd"}, {"text", "x"}},
       "DOWNLOAD_NAME: the file name must be 1 to 128 letters, digits, \"-\", \"_\" or \".\", not starting "
       "with "
       "\".\""},
      {"no text",
       {{"name", "a.json"}},
       "rejected: invalid args `text` for command `saveDiagnostics`: missing required key"},
      {"a text that is not one",
       {{"name", "a.json"}, {"text", 5}},
       "rejected: invalid args `text` for command `saveDiagnostics`: expected a string, got a number"},
  };
  AppState state;
  state.downloads_place = {.folder = folder, .home = home.path()};
  // A refused name never reaches the disk: both "../.bashrc" and "/etc/passwd" fail the name rule
  // with DOWNLOAD_NAME before any write.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(call(state, "saveDiagnostics", row.args), row.answer);
  }
  // After all rows, each file holds exactly its own text, the first one is owner-only (0600), and
  // nothing was written beside the downloads folder.
  EXPECT_EQ(testing::read_file(folder / "zelm-diagnostics-1.json"), "{\"a\":1}");
  EXPECT_EQ(testing::read_file(folder / "zelm-diagnostics-1 (1).json"), "second");
  EXPECT_EQ(testing::mode_of(folder / "zelm-diagnostics-1.json"), 0600);
  EXPECT_FALSE(fs::exists(home.path() / ".bashrc"));

  // A state with no downloads place fails the save with DOWNLOAD_SAVE, even though the name itself
  // passes.
  AppState homeless;
  EXPECT_EQ(call(homeless, "saveDiagnostics", {{"name", "a.json"}, {"text", "x"}}),
            "DOWNLOAD_SAVE: there is no home folder to save into");
}

TEST(SystemCommands, OpensOnlyTheFolderAFileWentTo) {
  testing::TempDir work;
  // What this opener was given is read back with said() at the end; ready() must hold before any
  // row runs.
  testing::FakeOpener opener(work.path());
  ASSERT_TRUE(opener.ready());

  const fs::path folder = work.path() / "Downloads";
  AppState state;
  state.downloads_place = {.folder = folder, .home = work.path()};
  const json::Value none = json::Value::object();
  // A folder the page names is never taken: there is no argument for one.
  const json::Value named = {{"path", "/etc"}};
  // What the page saved before asking (a name, or nothing), from the window or not.
  struct Row {
    std::string what;
    bool window;
    std::optional<std::string> saved;
    json::Value args;
    std::string answer;
  };
  // Each row runs on a fresh state, so no other row's save leaves a folder to open. The "named"
  // arguments in the second row show that a path argument does not count as a save.
  const Row rows[] = {
      {"outside the window", false, "a.json", none,
       "NOT_IN_WINDOW: Folders open only from the app's own window."},
      {"before any file was saved", true, std::nullopt, named, "NOTHING_SAVED: No file has been saved yet."},
      {"after a refused save", true, "../a.json", none, "NOTHING_SAVED: No file has been saved yet."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    AppState fresh;
    fresh.downloads_place = state.downloads_place;
    fresh.opens_folders = row.window;
    // The save's answer is ignored. In the refused row "../a.json" fails, so saved_folder stays
    // empty and the open answers NOTHING_SAVED.
    if (row.saved) (void)call(fresh, "saveDiagnostics", {{"name", *row.saved}, {"text", "x"}});
    EXPECT_EQ(call(fresh, "openDownloadsFolder", row.args), row.answer);
  }

  // Only here does the shared state get opens_folders; the rows used their own copies.
  state.opens_folders = true;
  ASSERT_EQ(call(state, "saveDiagnostics", {{"name", "b.json"}, {"text", "x"}}).rfind("ok ", 0), 0u);
  // Even with "/etc" as a "path" argument, the folder opened is the one b.json was written to.
  EXPECT_EQ(call(state, "openDownloadsFolder", named), "ok null");
  const std::string expected = folder.string() + "\n";
  // The opener received exactly the downloads folder followed by a newline, not the folder the
  // arguments named.
  EXPECT_EQ(opener.said(expected.size() + 1), expected);
}

}  // namespace
}  // namespace zelm::shell
