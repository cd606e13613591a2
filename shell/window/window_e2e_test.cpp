// The window mode end to end, on a private X server and session bus: the
// window and its page, the message handler, the tray's actions, quitting,
// a second start, SIGTERM, downloads and notifications.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "process_tools.hpp"
#include "window/desktop_fixture.hpp"
#include "window/notification_server.hpp"
#include "zelm/testing/files.hpp"

namespace zelm::testing {
namespace {

namespace fs = std::filesystem;

// Limits that let a worker run. start_worker saves them through the page's call, and the
// background test writes them as policy.json.
const json enabled_policy = json::parse(R"({
  "enabled": true, "backend": "ollama", "ollamaModel": "lfm3", "ollamaHost": "http://127.0.0.1:11434",
  "vramBudgetMiB": 0, "modelStorageQuotaBytes": 0, "idleOnlyMinutes": 0, "activeHours": null, "autostart": false
})");

// Collects the command's whole standard output in chunks of up to 511 bytes, so long lines are
// kept whole. If popen fails, the result is the empty string.
std::string run_text(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  ::pclose(pipe);
  return out;
}

// How many different colours a PNG image holds.
std::size_t colours(const fs::path& png) {
  // An unreadable or missing file counts as 0 colours, so the screenshot wait simply tries again.
  GdkPixbuf* image = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!image) return 0;
  std::set<std::uint32_t> seen;
  const int channels = gdk_pixbuf_get_n_channels(image);
  const int stride = gdk_pixbuf_get_rowstride(image);
  const guchar* pixels = gdk_pixbuf_read_pixels(image);
  for (int y = 0; y < gdk_pixbuf_get_height(image); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(image); ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      // Packs the first three channels as red, green and blue into one key. Alpha is ignored, so
      // pixels that differ only in alpha count as one colour.
      seen.insert(std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2]);
    }
  }
  g_object_unref(image);
  return seen.size();
}

// gtest builds a new fixture for each test, so each test has its own Desktop and AppHome and no
// app or file carries over between tests.
class WindowTest : public ::testing::Test {
 protected:
  Desktop desktop;
  AppHome home;

  // Starts the app with the fixture's environment plus `extra` and the given arguments. If the
  // page never loads, the test fails with the app's stderr, but the app is still returned so later
  // checks report their own failures.
  std::unique_ptr<WindowApp> start(const std::vector<std::string>& extra = {},
                                   const std::vector<std::string>& args = {}) {
    auto app = std::make_unique<WindowApp>(home.env(desktop, extra), args);
    EXPECT_TRUE(app->wait_for_page()) << app->stderr_text();
    return app;
  }

  // Saves limits that allow running and starts a worker; waits until it runs.
  void start_worker(WindowApp& app, const json& env = json::object()) {
    ASSERT_TRUE(app.call("savePolicy", {{"policy", enabled_policy}}).contains("ok"));
    const json spawned = app.call("spawnSidecar", {{"env", env}});
    ASSERT_TRUE(spawned.contains("ok")) << spawned.dump();
    // A worker counts as started only once the app's core status reports RUNNING, within 20 s.
    ASSERT_TRUE(wait_until([&] { return app.core_status().value("state", "") == "RUNNING"; }, 20s));
  }

  // Waits until nothing the app started is left running.
  void expect_no_process_left() {
    // Declared outside the lambda so the failure message can count what the last poll found.
    std::set<pid_t> left;
    EXPECT_TRUE(wait_until(
        [&] {
          left = live_children(desktop.own_pids());
          return left.empty();
        },
        20s))
        << left.size() << " processes outlived the app";
  }
};

TEST_F(WindowTest, ShowsThePageInTheMainWindowAt960By680) {
  auto app = start();
  // The label, title and size come from GTK through the test hook. The xdotool check below
  // confirms them from the X server's side.
  const json window = app->probe("window");
  EXPECT_EQ(window["label"], "main");
  EXPECT_EQ(window["title"], "ZELM Worker");
  EXPECT_EQ(window["visible"], true);
  EXPECT_EQ(window["width"], 960);
  EXPECT_EQ(window["height"], 680);
  // The X server sees the same window.
  const std::string geometry =
      run_text("DISPLAY=" + desktop.display() +
               " xdotool search --onlyvisible --name '^ZELM Worker$' getwindowgeometry");
  // xdotool prints "Geometry: WxH" for each match, so finding the substring is enough.
  EXPECT_NE(geometry.find("Geometry: 960x680"), std::string::npos) << geometry;

  // The page has drawn its frame: a screenshot for people to look at, taken
  // once the screen shows more than the empty window's few colours.
  fs::create_directories(ZELM_ARTIFACT_DIR);
  const fs::path shot = fs::path(ZELM_ARTIFACT_DIR) / "window.png";
  // Takes screenshots until one holds more than 16 colours, for up to 30 s. The last one is left
  // in the artifact folder.
  EXPECT_TRUE(wait_until(
      [&] {
        app->probe("screenshot", {{"path", shot.string()}});
        return colours(shot) > 16;
      },
      30s));

  // It never shrinks below 720 by 480.
  app->probe("resize", {{"width", 300}, {"height", 200}});
  // The resize applies later, so this waits for any change from 960 by 680. The size it settles on
  // must then be exactly 720 by 480.
  ASSERT_TRUE(wait_until(
      [&] {
        const json w = app->probe("window");
        return w["width"] != 960 || w["height"] != 680;
      },
      10s));
  const json small = app->probe("window");
  EXPECT_EQ(small["width"], 720);
  EXPECT_EQ(small["height"], 480);
}

TEST_F(WindowTest, TheTrayIsAStatusNotifierItemWhereTheSessionHasAHost) {
  {
    // The first app lives only inside this block, so it is gone before the test claims the watcher
    // name.
    auto app = start();
    EXPECT_EQ(app->probe("window")["tray"], "status-icon");
  }
  // A StatusNotifier host on the session bus: the name is all the app asks for.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      desktop.bus_address().c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  // Claims the StatusNotifierWatcher name on the private bus. Only the reply's arrival is
  // asserted. The connection is kept open until the end of the test so the name stays owned while
  // the second app starts.
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  ASSERT_NE(owned, nullptr);
  g_variant_unref(owned);
  {
    auto app = start();
    EXPECT_EQ(app->probe("window")["tray"], "appindicator");
    app->probe("menu", {{"item", "quit"}});
    // Quitting from the tray must end the app with status 0 within 30 s.
    EXPECT_EQ(app->finish(30s), 0);
  }
  g_object_unref(bus);
}

TEST_F(WindowTest, PageCallsAreAnsweredThroughTheMessageHandler) {
  auto app = start();
  // The page's own boot asked for the data folder and got its answer.
  ASSERT_TRUE(wait_until([&] { return app->probe("calls").value("dataDir", 0) >= 1; }, 20s));

  // Each case's message is spliced as JSON text into postMessage, and the reply envelope must
  // match exactly. The cases show that missing args count as an empty object and that coreStatus
  // without a worker answers null. Bad args, a non-string command and a message that is not an
  // object come back as "error", and revokeWorker's error is an object with a code and a message.
  const struct {
    std::string message;  // what the page posts, as JSON
    json reply;
  } cases[] = {
      {R"({"command":"dataDir","args":{}})", {{"ok", home.data_folder().string()}}},
      {R"({"command":"dataDir"})", {{"ok", home.data_folder().string()}}},
      {R"({"command":"coreStatus","args":null})", {{"ok", nullptr}}},
      {R"({"command":"nope","args":{}})", {{"error", "unknown command `nope`"}}},
      {R"({"command":"killSidecar","args":{"graceMs":-1}})",
       {{"error",
         "invalid args `graceMs` for command `killSidecar`: expected an unsigned integer, got a negative "
         "number"}}},
      {R"({"command":5})", {{"error", "invalid request: `command` must be a string"}}},
      {R"("dataDir")", {{"error", "invalid request: expected a JSON object"}}},
      {R"({"command":"revokeWorker"})",
       {{"error",
         {{"code", "REVOKE_NO_SESSION"},
          {"message",
           "The worker is not running, so it cannot revoke itself. Start it, wait for Status to show it is "
           "ready, then choose Revoke again."}}}}},
  };
  for (const auto& c : cases) {
    // Labels any failure with the message that caused it.
    SCOPED_TRACE(c.message);
    EXPECT_EQ(app->eval("return await window.webkit.messageHandlers.zelm.postMessage(" + c.message + ");"),
              c.reply);
  }
  // The page may load nothing but its own files.
  EXPECT_EQ(
      app->eval(
          "try { await fetch('http://127.0.0.1:9/'); return 'loaded'; } catch (e) { return 'refused'; }"),
      "refused");
}

TEST_F(WindowTest, AWorkerThatIgnoresShutdownNeverFreezesTheWindow) {
  auto app = start();
  start_worker(*app, {{"DEVWORKER_IGNORE_SHUTDOWN", "1"}});

  // The page asks for a stop that takes the whole grace period (5 s, then
  // SIGKILL and the final wait)...
  app->eval(
      "window.stopped = 'pending';"
      "window.webkit.messageHandlers.zelm.postMessage({command: 'killSidecar', args: {}})"
      "  .then(r => { window.stopped = r; });");
  // ...and meanwhile the window, the tray and the chat keep answering.
  EXPECT_EQ(app->probe("window")["visible"], true);
  app->probe("menu", {{"item", "pause"}});
  const json chat = app->call("workerChat", {{"messages", {{{"role", "user"}, {"content", "hi"}}}}});
  EXPECT_EQ(chat["ok"]["output"], "You said: hi") << chat.dump();
  // The stop is still pending, so the window, tray and chat calls above were answered while it
  // ran, not after it.
  EXPECT_EQ(app->eval("return window.stopped;"), "pending");

  ASSERT_TRUE(wait_until([&] { return app->eval("return window.stopped;") != "pending"; }, 20s));
  // A stop that had to kill the worker still resolves as ok with null.
  EXPECT_EQ(app->eval("return window.stopped;"), json({{"ok", nullptr}}));
  // The tray's pause ran after the stop, on the same command thread.
  ASSERT_TRUE(wait_until([&] { return app->core_status().value("state", "") == "PAUSED"; }, 20s));
}

// Without a worker, pause, resume and an unknown item change nothing: there is still no core
// status and the window stays shown.
TEST_F(WindowTest, TrayPauseAndResumeWithoutAWorkerDoNothing) {
  auto app = start();
  app->probe("menu", {{"item", "pause"}});
  app->probe("menu", {{"item", "resume"}});
  app->probe("menu", {{"item", "no-such-item"}});
  EXPECT_EQ(app->core_status(), nullptr);
  EXPECT_EQ(app->probe("window")["visible"], true);
}

TEST_F(WindowTest, TrayPausesResumesAndQuitsWithAWorker) {
  auto app = start();
  start_worker(*app);
  // The worker's pid, kept to check the process itself after the pause.
  const int worker = app->core_status()["pid"];

  app->probe("menu", {{"item", "pause"}});
  ASSERT_TRUE(wait_until([&] { return app->core_status().value("state", "") == "PAUSED"; }, 20s));
  // Signal 0 only tests whether the process exists. A nonzero result means the worker process is
  // gone while the app reports it as paused.
  EXPECT_NE(::kill(worker, 0), 0) << "the paused worker still runs";

  app->probe("menu", {{"item", "resume"}});
  ASSERT_TRUE(wait_until([&] { return app->core_status().value("state", "") == "RUNNING"; }, 20s));

  app->probe("menu", {{"item", "quit"}});
  EXPECT_EQ(app->finish(30s), 0);
  // Quitting with a worker must also leave no child process behind.
  expect_no_process_left();
}

TEST_F(WindowTest, QuitWithoutAWorkerEndsTheAppAndEveryProcess) {
  auto app = start();
  app->probe("menu", {{"item", "quit"}});
  EXPECT_EQ(app->finish(30s), 0);
  expect_no_process_left();
}

TEST_F(WindowTest, ClosingHidesTheWindowAndShowBringsItBack) {
  auto app = start();
  app->probe("close");
  ASSERT_TRUE(wait_until([&] { return app->probe("window")["visible"] == false; }, 10s));
  // Still running, still answering the page.
  EXPECT_EQ(app->call("dataDir"), json({{"ok", home.data_folder().string()}}));
  app->probe("menu", {{"item", "show"}});
  ASSERT_TRUE(wait_until([&] { return app->probe("window")["visible"] == true; }, 10s));
}

// The sign-in start: the tray and the owner's contribution carried on, the window not made until asked
// for; the page, once shown, sees the address kept in the data folder.
TEST_F(WindowTest, InTheBackgroundOnlyTheTrayAndTheRestoredWorkerRun) {
  // Seeds the data folder before the start with the limits, a key file, the contributing intent
  // and a control-plane address, so the background start has a worker to restore.
  fs::create_directories(home.data_folder());
  write_file(home.data_folder() / "policy.json", enabled_policy.dump());
  write_file(home.data_folder() / "device-key.json", "{}");
  write_file(home.data_folder() / "intent.json", R"({"intent": "contributing", "pausedUntil": null})");
  write_file(home.data_folder() / "control-plane.json", R"({"url": "https://cp.example"})");
  WindowApp app(home.env(desktop), {"--background"});
  // The wait treats a non-empty tray kind as the app having built its tray.
  ASSERT_TRUE(wait_until([&] { return app.probe("window")["tray"] != ""; }, 30s)) << app.stderr_text();
  EXPECT_EQ(app.probe("window")["made"], false);
  // No page yet: the running instance answers ctl.
  const auto ctl_state = [&] {
    // Runs the program's ctl subcommand against the same home. A nonzero exit gives an empty
    // state, so the wait tries again.
    Child ctl({bin_path("ravilo-worker-ui").string(), "ctl", "coreStatus"}, home.env(desktop));
    if (ctl.wait_exit(60s) != 0) return std::string();
    return json::parse(ctl.out(), nullptr, false).value("state", "");
  };
  ASSERT_TRUE(wait_until([&] { return ctl_state() == "RUNNING"; }, 20s));
  app.probe("menu", {{"item", "show"}});
  ASSERT_TRUE(app.wait_for_page());
  EXPECT_EQ(app.probe("window")["visible"], true);
  EXPECT_EQ(app.core_status().value("state", ""), "RUNNING");
  EXPECT_EQ(app.call("loadControlPlaneUrl"), json({{"ok", "https://cp.example"}}));
  EXPECT_EQ(app.call("limitsStatus")["ok"]["intent"], "contributing");
  // Quitting is not the owner's Stop: the next start carries the contribution on.
  app.probe("menu", {{"item", "quit"}});
  EXPECT_EQ(app.finish(30s), 0);
  // intent.json still says "contributing" after Quit.
  EXPECT_EQ(json::parse(read_file(home.data_folder() / "intent.json"))["intent"], "contributing");
  expect_no_process_left();
}

TEST_F(WindowTest, ASecondStartShowsTheFirstWindowAndExits) {
  auto first = start();
  // The first window is hidden first, so its coming back can only be the second start's doing.
  first->probe("close");
  ASSERT_TRUE(wait_until([&] { return first->probe("window")["visible"] == false; }, 10s));

  // Same home and desktop, no arguments. It must exit with status 0 on its own.
  StdioApp second(StdioApp::Options{.env = home.env(desktop), .args = {}});
  EXPECT_EQ(second.finish(30s), 0) << second.stderr_text();
  ASSERT_TRUE(wait_until([&] { return first->probe("window")["visible"] == true; }, 10s));
}

// The windows the X server shows for a process (its _NET_WM_PID), one id a line.
std::string visible_windows_of(const Desktop& desktop, pid_t pid) {
  // Search errors go to /dev/null, so a process with no visible window yields the empty string.
  return run_text("DISPLAY=" + desktop.display() + " xdotool search --onlyvisible --pid " +
                  std::to_string(pid) + " 2>/dev/null");
}

TEST_F(WindowTest, InTheBackgroundOnlyTheTrayRunsUntilTheWindowIsShownAndAClosedWindowIsLetGo) {
  WindowApp app(home.env(desktop), {"--background"});
  ASSERT_TRUE(wait_until([&] { return app.probe("window")["tray"] != ""; }, 30s)) << app.stderr_text();
  const json hidden = app.probe("window");
  EXPECT_EQ(hidden["made"], false);
  EXPECT_EQ(hidden["visible"], false);
  EXPECT_EQ(hidden["tray"], "status-icon");
  EXPECT_EQ(visible_windows_of(desktop, app.pid()), "");
  // Nothing but the tray may run yet: no visible window and no web processes.
  EXPECT_TRUE(app.web_processes().empty());

  // Shortens the release wait so the closed window is let go within the test.
  app.probe("releaseAfter", {{"ms", 300}});
  // Showing and closing twice checks that a window made again after being let go is itself let go
  // again.
  for (int shown = 1; shown <= 2; ++shown) {
    SCOPED_TRACE("shown " + std::to_string(shown));
    app.probe("menu", {{"item", "show"}});
    ASSERT_TRUE(app.wait_for_page());
    const json window = app.probe("window");
    EXPECT_EQ(window["visible"], true);
    EXPECT_EQ(window["madeCount"], shown);  // the page loaded afresh
    EXPECT_NE(visible_windows_of(desktop, app.pid()), "");
    EXPECT_FALSE(app.web_processes().empty());

    app.probe("close");
    // made turns false only once the release wait has passed and the window has been let go.
    ASSERT_TRUE(wait_until([&] { return app.probe("window")["made"] == false; }, 20s));
    EXPECT_EQ(visible_windows_of(desktop, app.pid()), "");
    ASSERT_TRUE(wait_until([&] { return app.web_processes().empty(); }, 20s))
        << app.web_processes().size() << " web processes outlived the window";
  }
  app.probe("menu", {{"item", "quit"}});
  EXPECT_EQ(app.finish(30s), 0);
  expect_no_process_left();
}

// Shown again well inside the default release wait, the window keeps both its count and the script
// variable set on the page.
TEST_F(WindowTest, AWindowShownAgainWithinTheGraceKeepsItsPage) {
  auto app = start();
  EXPECT_TRUE(app->eval("window.mark = 'kept'; return null;").is_null());
  app->probe("close");
  ASSERT_TRUE(wait_until([&] { return app->probe("window")["visible"] == false; }, 10s));
  app->probe("menu", {{"item", "show"}});
  ASSERT_TRUE(wait_until([&] { return app->probe("window")["visible"] == true; }, 10s));
  EXPECT_EQ(app->probe("window")["madeCount"], 1);
  EXPECT_EQ(app->eval("return window.mark;"), "kept");
}

TEST_F(WindowTest, ALaterStartShowsTheBackgroundInstancesWindowUnlessItIsInTheBackgroundToo) {
  WindowApp first(home.env(desktop), {"--background"});
  ASSERT_TRUE(wait_until([&] { return first.probe("window")["tray"] != ""; }, 30s)) << first.stderr_text();

  StdioApp quiet(StdioApp::Options{.env = home.env(desktop), .args = {"--background"}});
  // A later --background start exits with status 0 and leaves the first instance's window unmade.
  EXPECT_EQ(quiet.finish(30s), 0) << quiet.stderr_text();
  EXPECT_EQ(first.probe("window")["made"], false);

  StdioApp plain(StdioApp::Options{.env = home.env(desktop), .args = {}});
  // A later start without --background makes the first instance show its window and load its page.
  EXPECT_EQ(plain.finish(30s), 0) << plain.stderr_text();
  ASSERT_TRUE(wait_until([&] { return first.probe("window")["visible"] == true; }, 10s));
  EXPECT_TRUE(first.wait_for_page());
}

TEST_F(WindowTest, SigtermStopsTheWorkerBeforeTheAppEnds) {
  auto app = start();
  // The worker writes its exit to this file, so the test can tell how the worker ended.
  const fs::path stamps = home.root.path() / "worker-exits";
  start_worker(*app, {{"DEVWORKER_EXIT_STAMP", stamps.string()}});
  const int worker = app->core_status()["pid"];

  ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
  EXPECT_EQ(app->finish(30s), 0);
  // The worker left by itself, on the shutdown line.
  const std::string exits = read_file(stamps);
  // rfind at position 0 checks that the file begins with the worker's pid followed by a space.
  EXPECT_EQ(exits.rfind(std::to_string(worker) + " ", 0), 0u) << exits;
  expect_no_process_left();
}

TEST_F(WindowTest, DownloadsAreSavedUnderUniqueNamesWithANotification) {
  auto app = start();
  // The script reads N from a prefix that each eval adds. Each eval runs in its own function body,
  // so the two declarations of N do not clash.
  const std::string offer =
      "const a = document.createElement('a');"
      "a.href = URL.createObjectURL(new Blob(['diagnostics ' + N], {type: 'text/plain'}));"
      "a.download = 'zelm-diagnostics.txt';"
      "document.body.appendChild(a); a.click(); a.remove();";
  const fs::path first = home.downloads() / "zelm-diagnostics.txt";
  // A second download with the same name gets " (1)" before its extension.
  const fs::path second = home.downloads() / "zelm-diagnostics (1).txt";

  app->eval("const N = 1;" + offer);
  // Each download's notification is awaited before the next is offered, so the names are given in
  // the order the files were offered.
  ASSERT_TRUE(wait_until([&] { return app->probe("notifications").size() == 1; }, 20s));
  app->eval("const N = 2;" + offer);
  ASSERT_TRUE(wait_until([&] { return app->probe("notifications").size() == 2; }, 20s));

  EXPECT_EQ(read_file(first), "diagnostics 1");
  EXPECT_EQ(read_file(second), "diagnostics 2");
  const json expected = json::array({
      {{"summary", "Download saved"},
       {"body", "Saved zelm-diagnostics.txt in " + home.downloads().string() + "."}},
      {{"summary", "Download saved"},
       {"body", "Saved zelm-diagnostics (1).txt in " + home.downloads().string() + "."}},
  });
  // The test hook's record keeps both notifications, in the order they were raised.
  EXPECT_EQ(app->probe("notifications"), expected);
}

TEST_F(WindowTest, NotificationsReachTheServerAndAClickShowsTheWindow) {
  // The notification server is started on the private bus before the app starts.
  NotificationServer server(desktop.bus_address());
  auto app = start();
  app->eval(
      "const a = document.createElement('a');"
      "a.href = URL.createObjectURL(new Blob(['x'], {type: 'text/plain'}));"
      "a.download = 'notes.txt'; document.body.appendChild(a); a.click(); a.remove();");
  ASSERT_TRUE(wait_until([&] { return server.shown().size() == 1; }, 20s));
  const auto shown = server.shown().front();
  EXPECT_EQ(shown.app_name, "ZELM Worker");
  EXPECT_EQ(shown.summary, "Download saved");
  EXPECT_EQ(shown.body, "Saved notes.txt in " + home.downloads().string() + ".");
  // Actions arrive as id and label pairs: the "default" action labelled Show.
  EXPECT_EQ(shown.actions, (std::vector<std::string>{"default", "Show"}));

  app->probe("close");
  ASSERT_TRUE(wait_until([&] { return app->probe("window")["visible"] == false; }, 10s));
  // Clicking the notification triggers its default action, which must show the hidden window
  // again.
  server.click(shown.id);
  ASSERT_TRUE(wait_until([&] { return app->probe("window")["visible"] == true; }, 10s));
}

TEST_F(WindowTest, ARevocationWhileHiddenIsNotifiedOnce) {
  auto app = start();
  start_worker(*app);
  app->probe("close");
  ASSERT_TRUE(wait_until([&] { return app->probe("window")["visible"] == false; }, 10s));

  // The revocation comes back as ok with null, and while the window is hidden exactly one
  // notification is recorded.
  EXPECT_EQ(app->call("revokeWorker"), json({{"ok", nullptr}}));
  EXPECT_EQ(app->probe("notifications"),
            json::array({{{"summary", "This computer was revoked"},
                          {"body",
                           "The worker removed this computer from the network and its credentials were "
                           "deleted."}}}));
}

TEST_F(WindowTest, AWorkerGivingUpIsNotifiedOnceAndOnlyWhileTheWindowIsHidden) {
  auto app = start();
  ASSERT_TRUE(app->call("savePolicy", {{"policy", enabled_policy}}).contains("ok"));
  // The same start arguments are used for both workers. Each must reach ERROR, and its lastError
  // is kept for the expected body.
  const json failing = {{"env", {{"DEVWORKER_EXIT_AFTER_MS", "10"}}}};
  // Each worker gives up after its restarts; the window shows the first
  // itself, so only the second, while hidden, is notified, once.
  std::vector<std::string> reasons;
  for (const bool hidden : {false, true}) {
    SCOPED_TRACE(hidden ? "hidden" : "visible");
    if (hidden) {
      app->probe("close");
      ASSERT_TRUE(wait_until([&] { return app->probe("window")["visible"] == false; }, 10s));
    }
    ASSERT_TRUE(app->call("spawnSidecar", failing).contains("ok"));
    ASSERT_TRUE(wait_until([&] { return app->core_status().value("state", "") == "ERROR"; }, 60s));
    reasons.push_back(app->core_status()["lastError"]);
  }
  // Waits for the first notification. Because changes arrive in order, any notification for the
  // visible round would already be first in the list.
  ASSERT_TRUE(wait_until([&] { return !app->probe("notifications").empty(); }, 20s));
  // The changes of both workers reach the window in order: a notification
  // for the first would have come before the second's.
  EXPECT_EQ(app->probe("notifications"),
            json::array({{{"summary", "The worker stopped"},
                          {"body", "It gave up after repeated failures: " + reasons[1] + "."}}}));
}

}  // namespace
}  // namespace zelm::testing
