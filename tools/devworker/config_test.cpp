/*
 * Checks read_config, exit_after_for_launch and decode_escapes by feeding a map in as the
 * environment through read. The tests cover the defaults, parsed settings, the exit schedule per
 * launch, the exact error text for malformed values, and escape decoding.
 */
#include "config.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace zelm::devworker {
namespace {

using Vars = std::map<std::string, std::string>;

// Adapts a map to EnvLookup, where an absent key gives nullopt just like an unset variable.
// Capturing vars by reference is sound because read_config returns before read does.
std::expected<Config, std::string> read(const Vars& vars) {
  return read_config([&](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

// Only the token is set, so every other field must come from Config's defaults, and no exit is
// scheduled.
TEST(Config, DefaultsKeepTheContract) {
  auto c = read({{"SIDECAR_STATUS_TOKEN", "t"}});
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->status_token, "t");
  EXPECT_TRUE(c->announce_port);
  EXPECT_FALSE(c->ignore_shutdown);
  EXPECT_FALSE(c->outlive_app);
  EXPECT_FALSE(c->has_enroll_token);
  EXPECT_EQ(c->chat_limit, 10u);
  EXPECT_EQ(c->model, "lfm3");
  EXPECT_EQ(c->reset, Reset::none);
  EXPECT_FALSE(exit_after_for_launch(*c, 1).has_value());
}

// CHAT_STATUS without CHAT_BODY shows that the two halves of a ForcedReply are independent.
// FAULT_ROUTES "chat,revoke" shows that listing routes switches the unlisted status route off.
TEST(Config, ReadsSettings) {
  auto c = read({{"ENROLL_TOKEN", "x"},
                 {"DEVICE_KEY_PATH", "/d/device-key.json"},
                 {"DEVWORKER_EXIT_CODE", "7"},
                 {"DEVWORKER_IGNORE_SHUTDOWN", "true"},
                 {"DEVWORKER_OUTLIVE_APP", "1"},
                 {"DEVWORKER_NO_PORT", "1"},
                 {"DEVWORKER_FLOOD_STREAM", "both"},
                 {"DEVWORKER_RESET", "after-reply"},
                 {"DEVWORKER_FAULT_ROUTES", "chat,revoke"},
                 {"DEVWORKER_CHAT_STATUS", "429"},
                 {"DEVWORKER_REVOKE_BODY", "{}"},
                 {"DEVWORKER_BUSY_THREADS", "2"},
                 {"DEVWORKER_STDOUT_SCRIPT", R"(a\r\n\xff)"}});
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_TRUE(c->has_enroll_token);
  EXPECT_EQ(c->device_key_path, "/d/device-key.json");
  EXPECT_EQ(c->exit_code, 7);
  EXPECT_TRUE(c->ignore_shutdown);
  EXPECT_TRUE(c->outlive_app);
  EXPECT_FALSE(c->announce_port);
  EXPECT_EQ(c->flood_stream, Stream::both);
  EXPECT_EQ(c->reset, Reset::after_reply);
  EXPECT_FALSE(c->fault_routes.status);
  EXPECT_TRUE(c->fault_routes.chat);
  EXPECT_TRUE(c->fault_routes.revoke);
  EXPECT_EQ(c->chat_reply.status, 429u);
  EXPECT_FALSE(c->chat_reply.body.has_value());
  EXPECT_FALSE(c->revoke_reply.status.has_value());
  EXPECT_EQ(c->revoke_reply.body, "{}");
  // The raw string passes real backslashes to decode_escapes; the expected value uses C++ escapes
  // for the same bytes.
  EXPECT_EQ(c->stdout_script, "a\r\n\xff");
  EXPECT_EQ(c->busy_threads, 2u);
}

// "100,,250,-" gives launches 1 to 4 the values 100, none, 250 and none, and launch 9 reuses the
// last entry. A single-entry list applies to every launch, so launch 6 gets 5.
TEST(Config, ExitScheduleFollowsTheLaunchNumber) {
  auto c = read({{"DEVWORKER_EXIT_AFTER_MS", "100,,250,-"}});
  ASSERT_TRUE(c.has_value()) << c.error();
  struct Row {
    std::uint64_t launch;
    std::optional<std::uint64_t> exit_after;
  };
  for (const Row& row :
       {Row{1, 100}, Row{2, std::nullopt}, Row{3, 250}, Row{4, std::nullopt}, Row{9, std::nullopt}}) {
    SCOPED_TRACE(row.launch);
    EXPECT_EQ(exit_after_for_launch(*c, row.launch), row.exit_after);
  }
  auto single = read({{"DEVWORKER_EXIT_AFTER_MS", "5"}});
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(exit_after_for_launch(*single, 6), 5u);
}

// Each row sets one bad variable, so the message must name that variable. "-1" fails as not
// decimal rather than out of range because parse_u64 reads unsigned digits only.
TEST(Config, RefusesMalformedValuesNamingTheVariable) {
  struct Row {
    Vars vars;
    std::string error;
  };
  const Row rows[] = {
      {{{"DEVWORKER_EXIT_CODE", "256"}}, "DEVWORKER_EXIT_CODE: must be from 0 to 255"},
      {{{"DEVWORKER_EXIT_CODE", "-1"}}, "DEVWORKER_EXIT_CODE: not a decimal number: \"-1\""},
      {{{"DEVWORKER_FLOOD_MIB", "1.5"}}, "DEVWORKER_FLOOD_MIB: not a decimal number: \"1.5\""},
      {{{"DEVWORKER_EXIT_AFTER_MS", "10,x"}}, "DEVWORKER_EXIT_AFTER_MS: not a decimal number: \"x\""},
      {{{"DEVWORKER_SILENT", "yes"}}, "DEVWORKER_SILENT: expected 1 or 0, got \"yes\""},
      {{{"DEVWORKER_RESET", "sometimes"}},
       "DEVWORKER_RESET: expected before-reply, after-reply or none, got \"sometimes\""},
      {{{"DEVWORKER_FAULT_ROUTES", "status,ping"}}, "DEVWORKER_FAULT_ROUTES: unknown route \"ping\""},
      {{{"DEVWORKER_CHAT_STATUS", "99"}}, "DEVWORKER_CHAT_STATUS: must be from 100 to 999"},
      {{{"DEVWORKER_STDERR_SCRIPT", R"(\q)"}}, "DEVWORKER_STDERR_SCRIPT: unknown escape \\q"},
      {{{"DEVWORKER_FLOOD_STREAM", "stdin"}},
       "DEVWORKER_FLOOD_STREAM: expected stdout, stderr or both, got \"stdin\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    auto c = read(row.vars);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error(), row.error);
  }
}

TEST(Config, DecodesEscapes) {
  struct Row {
    std::string in;
    std::expected<std::string, std::string> out;
  };
  const Row rows[] = {
      {"plain", "plain"},
      {R"(a\nb\rc\td\\e)", "a\nb\rc\td\\e"},
      {R"(\x00\xFF\x4a)", std::string("\0\xff\x4a", 3)},
      {R"(\x4)", std::unexpected("\\x needs two hexadecimal digits")},
      {R"(\xg0)", std::unexpected("\\x needs two hexadecimal digits")},
      {R"(end\)", std::unexpected("a lone backslash at the end")},
      {R"(\u00e9)", std::unexpected("unknown escape \\u")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(decode_escapes(row.in), row.out);
  }
}

}  // namespace
}  // namespace zelm::devworker
