/*
 * Runs the worker commands through the real command table with a state that has no supervisor. It
 * checks what each one answers when no worker runs, and that malformed arguments come back as
 * rejections before any command body is reached. Results and CoreErrors are compared as compact
 * JSON dumps, rejections as their text.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "shell/app_state.hpp"
#include "shell/bridge.hpp"
#include "shell/commands.hpp"

namespace zelm::shell {
namespace {

// The arguments arrive as JSON text and are parsed here; the default "{}" is a call with no
// arguments.
CommandResult run(AppState& state, const std::string& command, const std::string& args = "{}") {
  static const CommandTable table = build_command_table();
  return dispatch(state, table, command, json::Value::parse(args));
}

TEST(WorkerApiCommands, WithoutASupervisor) {
  AppState state;
  struct Row {
    std::string command;
    std::string args;
    std::string result;  // dump of the value, or of the CoreError
  };
  // sidecarStatus answers DOWN with zero counts with or without a handle, because
  // worker_status_json turns a null supervisor into StatusView::down. workerChat fails NO_SESSION.
  // revokeWorker with a null graceMs passes the argument checks, reaches the body and fails
  // REVOKE_NO_SESSION.
  const std::vector<Row> rows = {
      {"sidecarStatus", "{}",
       R"({"state":"DOWN","jobsCompleted":0,"tokensProduced":0,"uptimeMs":0,"restarts":0})"},
      {"sidecarStatus", R"({"handle":"sidecar-9"})",
       R"({"state":"DOWN","jobsCompleted":0,"tokensProduced":0,"uptimeMs":0,"restarts":0})"},
      {"workerChat", R"({"messages":[{"role":"user","content":"hi"}]})",
       R"({"code":"NO_SESSION","message":"Start the worker first."})"},
      {"revokeWorker", R"({"graceMs":null})",
       R"({"code":"REVOKE_NO_SESSION","message":"The worker is not running, so it cannot revoke itself. Start it, )"
       R"(wait for Status to show it is ready, then choose Revoke again."})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.command + " " + r.args);
    const auto got = run(state, r.command, r.args);
    if (got) {
      EXPECT_EQ(got->dump(), r.result);
    } else {
      // No row here should end in a rejection; every failure must be a CoreError.
      ASSERT_TRUE(std::holds_alternative<CoreError>(got.error()));
      EXPECT_EQ(std::get<CoreError>(got.error()).to_json().dump(), r.result);
    }
  }
}

TEST(WorkerApiCommands, BadArgumentsAreRejectedBeforeTheBody) {
  AppState state;
  struct Row {
    std::string command;
    std::string args;
    std::string rejection;
  };
  // Each row breaks one argument: a missing or wrongly typed key, a message without content
  // (messages are counted from 0), or a grace of -1 or 60001 where at most 60000 is taken.
  const std::vector<Row> rows = {
      {"workerChat", "{}", "invalid args `messages` for command `workerChat`: missing required key"},
      {"workerChat", R"({"messages":"hi"})",
       "invalid args `messages` for command `workerChat`: expected an array of messages"},
      {"workerChat", R"({"messages":[{"role":"user"}]})",
       "invalid args `messages` for command `workerChat`: message 0: missing field `content`"},
      {"revokeWorker", R"({"graceMs":-1})",
       "invalid args `graceMs` for command `revokeWorker`: expected an unsigned integer, got a negative "
       "number"},
      {"revokeWorker", R"({"graceMs":60001})",
       "invalid args `graceMs` for command `revokeWorker`: expected at most 60000 milliseconds, got 60001"},
      {"revokeWorker", R"({"handle":5})",
       "invalid args `handle` for command `revokeWorker`: expected a string, got a number"},
      {"sidecarStatus", R"({"handle":true})",
       "invalid args `handle` for command `sidecarStatus`: expected a string, got a boolean"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.command + " " + r.args);
    const auto got = run(state, r.command, r.args);
    ASSERT_FALSE(got.has_value());
    // The state has no supervisor, so a CoreError here would mean the body ran before the bad
    // argument was caught.
    ASSERT_TRUE(std::holds_alternative<Rejection>(got.error()));
    EXPECT_EQ(std::get<Rejection>(got.error()).text, r.rejection);
  }
}

}  // namespace
}  // namespace zelm::shell
