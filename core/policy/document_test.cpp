/*
 * Checks document.cpp's reading rules and file form against tables. Accepted documents must parse
 * into the Policy that each row builds from defaults, and refused ones must give an exact message.
 * Failures of the strict reader must pass its own message through unchanged. File-form rows
 * compare exact text and then read that text back, and a last check ties the JSON form to the same
 * rules.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "policy/policy.hpp"
#include "zelm/testing/default_policy.hpp"

namespace zelm::policy {
namespace {

using zelm::testing::default_policy_file;

// Each row states only how it differs from a default Policy, since change edits a fresh default.
Policy with(auto change) {
  Policy p;
  change(p);
  return p;
}

// Shows that absent keys keep defaults, that nulls clear optional values, that unknown keys and
// differently cased keys are ignored, and that each numeric field accepts its type's maximum.
TEST(ReadingRules, AcceptedDocuments) {
  struct Row {
    const char* name;
    const char* text;
    Policy expected;
  };
  const Row rows[] = {
      {"empty object gives the defaults", "{}", Policy{}},
      {"the default file", default_policy_file, Policy{}},
      {"null model stays absent", R"({"ollamaModel": null})",
       with([](Policy& p) { p.ollama_model.reset(); })},
      {"null host stays absent", R"({"ollamaHost": null})", with([](Policy& p) { p.ollama_host.reset(); })},
      {"null window", R"({"activeHours": null})", Policy{}},
      {"unknown keys ignored", R"({"colour": [1, {"a": null}], "enabled": true, "Enabled": "x"})",
       with([](Policy& p) { p.enabled = true; })},
      {"every field",
       R"({"enabled": true, "backend": "llama", "ollamaModel": "m", "ollamaHost": "h",
           "vramBudgetMiB": 18446744073709551615, "modelStorageQuotaBytes": 7,
           "idleOnlyMinutes": 4294967295, "autostart": true, "pauseOnBattery": false,
           "activeHours": {"start": "22:00", "end": "06:00", "days": [5, 0, 255]}})",
       with([](Policy& p) {
         p.enabled = true;
         p.backend = "llama";
         p.ollama_model = "m";
         p.ollama_host = "h";
         // 18446744073709551615 is the largest uint64_t and is accepted because this key's cap is
         // that value, just as 4294967295 is for idleOnlyMinutes.
         p.vram_budget_mib = 18446744073709551615ull;
         p.model_storage_quota_bytes = 7;
         p.idle_only_minutes = 4294967295u;
         p.autostart = true;
         p.pause_on_battery = false;
         // Reading does not check the window: day 0 and 255 are kept.
         p.active_hours = ActiveHours{"22:00", "06:00", std::vector<std::uint8_t>{5, 0, 255}};
       })},
      {"empty window object", R"({"activeHours": {}})",
       with([](Policy& p) { p.active_hours = ActiveHours{}; })},
      {"invalid window reads", R"({"activeHours": {"start": "22:00", "end": "22:00", "days": null}})",
       with([](Policy& p) {
         // An end equal to the start still reads, because reading does not judge the window.
         p.active_hours = ActiveHours{"22:00", "22:00", std::nullopt};
       })},
      {"empty days kept", R"({"activeHours": {"start": "1", "days": []}})", with([](Policy& p) {
         // "end" is absent from the text, so it keeps the default empty string that
         // read_active_hours started from.
         p.active_hours = ActiveHours{"1", "", std::vector<std::uint8_t>{}};
       })},
      {"negative zero", R"({"vramBudgetMiB": -0})", Policy{}},
  };
  // SCOPED_TRACE names the row, so a failure points at the case that broke.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto parsed = parse_policy_text(row.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, row.expected);
  }
}

// Numbers appear in the messages as dump writes them: -1, 1.5, 1.0, and 18446744073709551616 read
// as a float and so refused as 1.8446744073709552e+19.
TEST(ReadingRules, RefusedDocuments) {
  struct Row {
    const char* text;
    const char* expected;
  };
  const Row rows[] = {
      {R"({"enabled": null})", "enabled: expected a boolean, got null"},
      {R"({"enabled": "yes"})", "enabled: expected a boolean, got a string"},
      {R"({"autostart": 1})", "autostart: expected a boolean, got 1"},
      {R"({"pauseOnBattery": null})", "pauseOnBattery: expected a boolean, got null"},
      {R"({"pauseOnBattery": "no"})", "pauseOnBattery: expected a boolean, got a string"},
      {R"({"backend": null})", "backend: expected a string, got null"},
      {R"({"ollamaModel": 3})", "ollamaModel: expected a string or null, got 3"},
      {R"({"ollamaHost": []})", "ollamaHost: expected a string or null, got an array"},
      {R"({"vramBudgetMiB": -1})", "vramBudgetMiB: expected an unsigned 64-bit integer, got -1"},
      {R"({"vramBudgetMiB": 1.5})", "vramBudgetMiB: expected an unsigned 64-bit integer, got 1.5"},
      {R"({"vramBudgetMiB": 1.0})", "vramBudgetMiB: expected an unsigned 64-bit integer, got 1.0"},
      {R"({"vramBudgetMiB": null})", "vramBudgetMiB: expected an unsigned 64-bit integer, got null"},
      {R"({"modelStorageQuotaBytes": 18446744073709551616})",
       "modelStorageQuotaBytes: expected an unsigned 64-bit integer, got 1.8446744073709552e+19"},
      {R"({"idleOnlyMinutes": 4294967296})",
       "idleOnlyMinutes: expected an unsigned 32-bit integer, got 4294967296"},
      {R"({"idleOnlyMinutes": "5"})", "idleOnlyMinutes: expected an unsigned 32-bit integer, got a string"},
      {R"({"activeHours": "09:00-17:00"})", "activeHours: expected an object or null, got a string"},
      {R"({"activeHours": {"start": null}})", "activeHours.start: expected a string, got null"},
      {R"({"activeHours": {"end": 900}})", "activeHours.end: expected a string, got 900"},
      {R"({"activeHours": {"days": 1}})", "activeHours.days: expected an array or null, got 1"},
      {R"({"activeHours": {"days": [1, 256]}})",
       "activeHours.days[1]: expected an integer from 0 to 255, got 256"},
      {R"({"activeHours": {"days": [-1]}})",
       "activeHours.days[0]: expected an integer from 0 to 255, got -1"},
      {R"({"activeHours": {"days": [null]}})",
       "activeHours.days[0]: expected an integer from 0 to 255, got null"},
      {"[]", "expected a policy object, got an array"},
      {"null", "expected a policy object, got null"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const auto parsed = parse_policy_text(row.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), row.expected);
  }
}

// Each row gives a fragment the message must contain: the duplicated key, or the line where
// reading stopped.
TEST(ReadingRules, TheStrictReaderRefusesDuplicatesAndTrailingData) {
  struct Row {
    const char* text;
    const char* names;  // a part of the reader's message the owner needs
  };
  const Row rows[] = {
      {R"({"enabled": true, "enabled": false})", R"(duplicate key "enabled")"},
      {R"({"activeHours": {"start": "09:00", "start": "10:00"}})", R"(duplicate key "start")"},
      {R"({} {})", "line 1"},
      {"{\n\"enabled\": tru}", "line 2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const auto parsed = parse_policy_text(row.text);
    ASSERT_FALSE(parsed.has_value());
    // The reader's own text, passed on unchanged.
    EXPECT_EQ(parsed.error(), json::parse_strict(row.text).error().message);
    // The message is compared twice: it must equal the reader's own text, and it must name the
    // duplicate key or the line.
    EXPECT_NE(parsed.error().find(row.names), std::string::npos) << parsed.error();
  }
}

// A default Policy must serialize to default_policy_file exactly, byte for byte.
TEST(FileForm, DefaultPolicyIsTheDocumentedText) {
  EXPECT_EQ(policy_file_text(Policy{}), default_policy_file);
}

// The expected texts show the exact file form: two-space indent, one array item per line, [] for
// empty days, null for absent values, and no newline after the closing brace.
TEST(FileForm, WindowDaysAndAbsentValues) {
  struct Row {
    const char* name;
    Policy policy;
    const char* expected;
  };
  const Row rows[] = {
      {"window with days", with([](Policy& p) {
         p.enabled = true;
         p.ollama_model.reset();
         p.vram_budget_mib = 18446744073709551615ull;
         p.active_hours = ActiveHours{"22:00", "06:00", std::vector<std::uint8_t>{5, 1}};
       }),
       R"({
  "enabled": true,
  "backend": "ollama",
  "ollamaModel": null,
  "ollamaHost": "http://127.0.0.1:11434",
  "vramBudgetMiB": 18446744073709551615,
  "modelStorageQuotaBytes": 0,
  "idleOnlyMinutes": 0,
  "activeHours": {
    "start": "22:00",
    "end": "06:00",
    "days": [
      5,
      1
    ]
  },
  "autostart": false,
  "pauseOnBattery": true
})"},
      {"empty days and no host", with([](Policy& p) {
         p.ollama_host.reset();
         // A quote, a backslash and a newline are escaped in the output, while é is written as raw
         // UTF-8.
         p.backend = "b\"\\\n\u00e9";
         p.active_hours = ActiveHours{"", "", std::vector<std::uint8_t>{}};
         p.autostart = true;
         p.pause_on_battery = false;
       }),
       R"({
  "enabled": false,
  "backend": "b\"\\\né",
  "ollamaModel": "lfm3",
  "ollamaHost": null,
  "vramBudgetMiB": 0,
  "modelStorageQuotaBytes": 0,
  "idleOnlyMinutes": 0,
  "activeHours": {
    "start": "",
    "end": "",
    "days": []
  },
  "autostart": true,
  "pauseOnBattery": false
})"},
      {"no days", with([](Policy& p) {
         p.active_hours = ActiveHours{"09:00", "17:00", std::nullopt};
       }),
       R"({
  "enabled": false,
  "backend": "ollama",
  "ollamaModel": "lfm3",
  "ollamaHost": "http://127.0.0.1:11434",
  "vramBudgetMiB": 0,
  "modelStorageQuotaBytes": 0,
  "idleOnlyMinutes": 0,
  "activeHours": {
    "start": "09:00",
    "end": "17:00",
    "days": null
  },
  "autostart": false,
  "pauseOnBattery": true
})"},
  };
  // Each text must also parse back into its row's policy, so writing and reading lose nothing.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto text = policy_file_text(row.policy);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, row.expected);
    // What is written reads back as the same record.
    EXPECT_EQ(parse_policy_text(*text), row.policy);
  }
}

// A file saved before the battery limit existed keeps every value it has,
// pauses on battery, and is written back with the key, last.
TEST(FileForm, AFileWithoutTheBatteryKeyReadsAsPausingAndIsWrittenBackWithIt) {
  // This file ends with "autostart" and no pauseOnBattery key, so reading leaves pause_on_battery
  // at its default, true.
  const char* old_file = R"({
  "enabled": true,
  "backend": "llama",
  "ollamaModel": null,
  "ollamaHost": "http://127.0.0.1:1",
  "vramBudgetMiB": 4096,
  "modelStorageQuotaBytes": 7,
  "idleOnlyMinutes": 10,
  "activeHours": {
    "start": "22:00",
    "end": "06:00",
    "days": null
  },
  "autostart": true
})";
  const auto read = parse_policy_text(old_file);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, with([](Policy& p) {
    p.enabled = true;
    p.backend = "llama";
    p.ollama_model.reset();
    p.ollama_host = "http://127.0.0.1:1";
    p.vram_budget_mib = 4096;
    p.model_storage_quota_bytes = 7;
    p.idle_only_minutes = 10;
    p.active_hours = ActiveHours{"22:00", "06:00", std::nullopt};
    p.autostart = true;
    p.pause_on_battery = true;
  }));
  const auto written = policy_file_text(*read);
  ASSERT_TRUE(written.has_value());
  const std::string old_text = old_file;
  // Dropping the last two characters, "\n}", and appending the key reproduces the written text.
  // This holds because every other line already matches the written form and the output has no
  // trailing newline.
  EXPECT_EQ(*written, old_text.substr(0, old_text.size() - 2) + ",\n  \"pauseOnBattery\": true\n}");
}

TEST(FileForm, TextThatIsNotUtf8CannotBeSerialized) {
  const auto text = policy_file_text(with([](Policy& p) { p.ollama_host = "http://\xff"; }));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), "[json.exception.type_error.316] invalid UTF-8 byte at index 7: 0xFF");
}

// The ordered form must hold all ten keys, in order, with a null for the absent model. Reparsing
// its dump as a plain json::Value must then give back the same Policy.
TEST(JsonForm, CommandResultHasAllTenKeysInOrder) {
  const json::Ordered j = policy_to_json(with([](Policy& p) { p.ollama_model.reset(); }));
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "backend", "ollamaModel", "ollamaHost",
                                            "vramBudgetMiB", "modelStorageQuotaBytes", "idleOnlyMinutes",
                                            "activeHours", "autostart", "pauseOnBattery"}));
  EXPECT_TRUE(j["ollamaModel"].is_null());
  // The bridge decodes the same JSON by the same rules.
  EXPECT_EQ(policy_from_json(json::Value::parse(j.dump())), with([](Policy& p) { p.ollama_model.reset(); }));
}

}  // namespace
}  // namespace zelm::policy
