// The owner's limits end to end: loadPolicy and savePolicy through the real
// executable's stdio transport, with the data folder under a temporary HOME.

#include <gtest/gtest.h>

#include <set>

#include <string>

#include "stdio_client.hpp"
#include "zelm/testing/default_policy.hpp"
#include "zelm/testing/files.hpp"

namespace zelm::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Parsed once from the default policy text: this is what loadPolicy answers after an empty object
// is saved, and the base that stored_window changes.
const json default_record = json::parse(default_policy_file);

// Each test gets a fresh TempDir as HOME, so the data folder under Library/Application
// Support/ZELM starts absent.
class PolicyE2e : public ::testing::Test {
 protected:
  // The app is given HOME through its environment, which is how the data folder comes to lie
  // inside this test's TempDir.
  StdioApp::Options with_home() { return {.env = {"HOME=" + home.path().string()}}; }
  fs::path data() const { return home.path() / "Library" / "Application Support" / "ZELM"; }
  fs::path policy_file() const { return data() / "policy.json"; }
  std::string file_bytes() const { return read_file(policy_file()); }
  // The folder is created first because a fresh HOME has none; this lets a load test plant exact
  // bytes before any app starts.
  void put_file(const std::string& bytes) const {
    fs::create_directories(data());
    write_file(policy_file(), bytes);
  }
  TempDir home;
};

TEST_F(PolicyE2e, SaveTheDefaultsThenLoadThem) {
  StdioApp app(with_home());
  // Before any save, loadPolicy answers ok null rather than the defaults; request ids count up
  // from 1 for each app.
  EXPECT_EQ(app.request("loadPolicy"), (json{{"id", 1}, {"ok", nullptr}}));
  // Saving an empty object answers with the file's path and fills every field from the defaults,
  // so the bytes on disk equal default_policy_file exactly.
  EXPECT_EQ(app.request("savePolicy", {{"policy", json::object()}}),
            (json{{"id", 2}, {"ok", policy_file().string()}}));
  EXPECT_EQ(file_bytes(), default_policy_file);
  EXPECT_EQ(app.request("loadPolicy"), (json{{"id", 3}, {"ok", default_record}}));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_TRUE(app.garbage().empty());
}

TEST_F(PolicyE2e, LoadReturnsTheNormalisedRecord) {
  StdioApp app(with_home());
  // The record mixes changed fields, the unknown key "colour", and a window whose start "+9:00"
  // and repeated day 1 are accepted unchanged.
  const json sent = {{"enabled", true},
                     {"ollamaModel", nullptr},
                     {"idleOnlyMinutes", 15},
                     {"colour", "blue"},
                     {"activeHours", {{"start", "+9:00"}, {"end", "17:30"}, {"days", {1, 1, 5}}}}};
  ASSERT_EQ(app.request("savePolicy", {{"policy", sent}})["ok"], policy_file().string());
  // ordered_json keeps the defaults' key order, so dump(2) can be compared byte for byte with the
  // saved file.
  auto expected = nlohmann::ordered_json::parse(default_policy_file);
  expected["enabled"] = true;
  expected["ollamaModel"] = nullptr;
  expected["idleOnlyMinutes"] = 15;
  // Stored as given: the window is only checked, not rewritten.
  expected["activeHours"] = {{"start", "+9:00"}, {"end", "17:30"}, {"days", {1, 1, 5}}};
  // The unknown key is gone, on disk and in what loadPolicy answers.
  EXPECT_EQ(file_bytes(), expected.dump(2));
  // loadPolicy answers a plain json, so the expected record is reparsed into the same type before
  // comparing.
  EXPECT_EQ(app.request("loadPolicy")["ok"], json::parse(expected.dump()));
}

TEST_F(PolicyE2e, RefusedSavesLeaveTheOldFileUntouched) {
  StdioApp app(with_home());
  // A first good save puts the default file in place, so each refusal below can be checked against
  // those bytes.
  ASSERT_TRUE(app.request("savePolicy", {{"policy", json::object()}}).contains("ok"));
  struct Case {
    const char* name;
    json args;
    json error;  // a CoreError object, or the bridge's rejection text
  };
  // Failed window checks answer a CoreError object with code POLICY_INVALID. Type and range errors
  // answer a plain string that names the field path, such as vramBudgetMiB or activeHours.days[0].
  const Case cases[] = {
      {"equal start and end",
       {{"policy", {{"activeHours", {{"start", "22:00"}, {"end", "22:00"}}}}}},
       {{"code", "POLICY_INVALID"},
        {"message", "activeHours.start and activeHours.end must differ; omit activeHours to allow all day"}}},
      {"empty window",
       {{"policy", {{"activeHours", json::object()}}}},
       {{"code", "POLICY_INVALID"}, {"message", R"(activeHours.start must be HH:MM; got "")"}}},
      {"bad weekday",
       {{"policy",
         {{"enabled", true}, {"activeHours", {{"start", "09:00"}, {"end", "17:00"}, {"days", {9, 0}}}}}}},
       {{"code", "POLICY_INVALID"},
        {"message", "activeHours.days values must be 1 (Monday) through 7 (Sunday); got 9"}}},
      {"enabled null",
       {{"policy", {{"enabled", nullptr}}}},
       "invalid args `policy` for command `savePolicy`: enabled: expected a boolean, got null"},
      {"negative budget",
       {{"policy", {{"vramBudgetMiB", -1}}}},
       "invalid args `policy` for command `savePolicy`: vramBudgetMiB: expected an unsigned 64-bit integer, "
       "got -1"},
      {"fractional budget",
       {{"policy", {{"vramBudgetMiB", 1.5}}}},
       "invalid args `policy` for command `savePolicy`: vramBudgetMiB: expected an unsigned 64-bit integer, "
       "got 1.5"},
      {"idle minutes over 32 bits",
       {{"policy", {{"idleOnlyMinutes", 4294967296}}}},
       "invalid args `policy` for command `savePolicy`: idleOnlyMinutes: expected an unsigned 32-bit "
       "integer, got "
       "4294967296"},
      {"day over 8 bits",
       {{"policy", {{"activeHours", {{"days", {256}}}}}}},
       "invalid args `policy` for command `savePolicy`: activeHours.days[0]: expected an integer from 0 to "
       "255, got "
       "256"},
      {"not an object",
       {{"policy", "{}"}},
       "invalid args `policy` for command `savePolicy`: expected a policy object, got a string"},
      {"missing", json::object(), "invalid args `policy` for command `savePolicy`: missing required key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json reply = app.request("savePolicy", c.args);
    EXPECT_EQ(reply["error"], c.error) << reply.dump();
    // After every refusal the file still holds exactly the default bytes.
    EXPECT_EQ(file_bytes(), default_policy_file);
  }
  // A key given twice is refused by the transport's strict reader before any
  // command runs.
  app.send_line(R"({"id":"dup","command":"savePolicy","args":{"policy":{"enabled":true,"enabled":true}}})");
  const auto reply = app.next_line();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, (json{{"id", nullptr},
                          {"error", R"(invalid request: duplicate key "enabled" at line 1 column 77)"}}));
  EXPECT_EQ(app.request("loadPolicy")["ok"], default_record);
  EXPECT_EQ(file_bytes(), default_policy_file);
  // No temporary file was left behind by any refusal.
  std::set<std::string> entries;
  // The data folder must hold only the app's own entries plus policy.json, so any leftover
  // temporary file adds an entry and fails the comparison.
  for (const auto& e : fs::directory_iterator(data())) entries.insert(e.path().filename().string());
  EXPECT_EQ(entries,
            (std::set<std::string>{"instance.lock", "instance.sock", "logs", "model-cache", "policy.json"}));
}

TEST_F(PolicyE2e, LoadFailuresAndStoredWindows) {
  // The error messages quote the policy path, so the expected texts are built from it.
  const std::string shown = policy_file().string();
  struct Case {
    const char* name;
    std::string content;
    json reply;  // the "ok" value or the "error" object
    bool ok;
  };
  // The file holds an equal start and end and day 0, which savePolicy refuses, yet it loads as
  // stored, with the defaults filled in around it.
  json stored_window = default_record;
  stored_window["activeHours"] = {{"start", "22:00"}, {"end", "22:00"}, {"days", {0}}};
  const Case cases[] = {
      {"invalid UTF-8",
       "{\"backend\": \"\xc3\x28\"}",
       {{"code", "POLICY_INVALID"},
        {"message", "cannot read " + shown + ": stream did not contain valid UTF-8"}},
       false},
      {"type error",
       R"({"enabled": null})",
       {{"code", "POLICY_INVALID"},
        {"message", shown + " is not valid policy JSON: enabled: expected a boolean, got null"}},
       false},
      {"duplicate key",
       "{\"autostart\": true,\n \"autostart\": false}",
       {{"code", "POLICY_INVALID"},
        {"message", shown + R"( is not valid policy JSON: duplicate key "autostart" at line 2 column 12)"}},
       false},
      {"invalid window still loads", R"({"activeHours": {"start": "22:00", "end": "22:00", "days": [0]}})",
       stored_window, true},
      {"empty object", "{}", default_record, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is written before each new app starts, so every load reads the planted bytes.
    put_file(c.content);
    StdioApp app(with_home());
    const json reply = app.request("loadPolicy");
    EXPECT_EQ(reply[c.ok ? "ok" : "error"], c.reply) << reply.dump();
    // Loading never rewrites the file, whether the load fails or the record is only partial.
    EXPECT_EQ(file_bytes(), c.content);
  }
}

TEST_F(PolicyE2e, SaveRecreatesAFolderDeletedWhileRunning) {
  StdioApp app(with_home());
  // dataDir confirms that the app's folder is the one computed by data() before it is removed.
  ASSERT_EQ(app.request("dataDir")["ok"], data().string());
  fs::remove_all(data());
  // Refusals create nothing: a malformed record never reaches the save, and
  // an invalid window is refused before the layout is made.
  EXPECT_TRUE(app.request("savePolicy", {{"policy", {{"enabled", nullptr}}}})["error"].is_string());
  EXPECT_EQ(app.request("savePolicy", {{"policy", {{"activeHours", {{"start", "7:00"}}}}}})["error"]["code"],
            "POLICY_INVALID");
  // Neither refusal recreated the folder.
  EXPECT_FALSE(fs::exists(data()));
  // A valid save recreates the whole layout, with model-cache and logs as well as policy.json.
  EXPECT_EQ(app.request("savePolicy", {{"policy", json::object()}})["ok"], policy_file().string());
  EXPECT_TRUE(fs::is_directory(data() / "model-cache"));
  EXPECT_TRUE(fs::is_directory(data() / "logs"));
  EXPECT_EQ(file_bytes(), default_policy_file);
}

}  // namespace
}  // namespace zelm::testing
