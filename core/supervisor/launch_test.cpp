/*
 * Tests the launch helpers as pure functions: the worker's environment map, the random status
 * token read from a chosen source file, the launch log header, the rules for variable names and
 * values a caller may pass, and the choice of worker executable. Tables of rows keep each case
 * beside its expected result, and SCOPED_TRACE names the failing row. The executable tests build
 * real files, folders and symbolic links in a temporary folder, because the search looks at the
 * file system beside the application's own path.
 */
#include "supervisor/launch.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "zelm/testing/supervisor_support.hpp"

namespace zelm::supervisor {
namespace {

using testing::TempDir;
using testing::write_file;
using Env = std::map<std::string, std::string>;

// The base map holds stale copies of the launch variables. The result must replace DEVICE_KEY_PATH
// with "device-key.json" inside the data folder and SIDECAR_STATUS_TOKEN with the token argument,
// add SIDECAR_CONTROL_STDIN=1, and pass ZELM_CONTROL_PLANE through untouched. ENROLL_TOKEN
// survives only when keep_enroll is true.
TEST(BuildChildEnv, AddsTheLaunchVariablesAndDropsTheEnrolmentTokenAfterLaunchOne) {
  const std::filesystem::path data = "/data/ZELM";
  const Env base = {{"ENROLL_TOKEN", "enr"},
                    {"DEVICE_KEY_PATH", "/elsewhere/key.json"},
                    {"SIDECAR_STATUS_TOKEN", "from-page"},
                    {"ZELM_CONTROL_PLANE", "https://cp.example"}};
  struct Row {
    const char* name;
    bool keep_enroll;
    Env expected;
  };
  const Row rows[] = {
      {"launch 1",
       true,
       {{"DEVICE_KEY_PATH", "/data/ZELM/device-key.json"},
        {"ENROLL_TOKEN", "enr"},
        {"SIDECAR_CONTROL_STDIN", "1"},
        {"SIDECAR_STATUS_TOKEN", "tok"},
        {"ZELM_CONTROL_PLANE", "https://cp.example"}}},
      {"later launch",
       false,
       {{"DEVICE_KEY_PATH", "/data/ZELM/device-key.json"},
        {"SIDECAR_CONTROL_STDIN", "1"},
        {"SIDECAR_STATUS_TOKEN", "tok"},
        {"ZELM_CONTROL_PLANE", "https://cp.example"}}},
  };
  // Both rows use the same base and token, so the two expected maps differ only in ENROLL_TOKEN.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(build_child_env_for_attempt(data, base, "tok", row.keep_enroll), row.expected);
  }
}

// Uses the default source. Fifty draws of 256 random bits must all differ; a repeat would point to
// reuse of a buffer or a seed, not to chance.
TEST(RandomToken, IsSixtyFourLowercaseHexDigitsAndFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto token = random_token_hex();
    ASSERT_TRUE(token.has_value()) << token.error().message;
    EXPECT_EQ(token->size(), 64u);
    // Only lowercase hex is accepted, so the encoding may never emit 'A' to 'F'.
    EXPECT_TRUE(std::all_of(token->begin(), token->end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    })) << *token;
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// Byte i is i * 8 + 0x0f. For example, i = 0 gives 0x0f and prints "0f", and i = 1 gives 0x17. At
// i = 31 the value is 263, which wraps to 0x07 in a char and prints "07". Each byte therefore
// prints as its high digit followed by its low digit.
TEST(RandomToken, ReadsTheSourceAsHexHighHalfFirst) {
  TempDir dir;
  std::string bytes;
  for (int i = 0; i < 32; ++i) bytes.push_back(static_cast<char>(i * 8 + 0x0f));
  // The trailing "ignored" makes the file longer than 32 bytes; the expected token shows that only
  // the first 32 are read.
  write_file(dir.path() / "source", bytes + "ignored");
  auto token = random_token_hex(dir.path() / "source");
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(*token, "0f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff07");
}

// Each message starts with "cannot read " and the path. A missing file and a directory add the
// system's error text; a file shorter than 32 bytes gets a fixed phrase of its own.
TEST(RandomToken, AnUnreadableSourceIsAClearFailure) {
  TempDir dir;
  write_file(dir.path() / "short", "only a few bytes");
  struct Row {
    std::filesystem::path source;
    std::string text;
  };
  const Row rows[] = {
      {dir.path() / "missing",
       "cannot read " + (dir.path() / "missing").string() + ": No such file or directory"},
      {dir.path() / "short",
       "cannot read " + (dir.path() / "short").string() + ": fewer than 32 bytes available"},
      {dir.path(), "cannot read " + dir.path().string() + ": Is a directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.source.string());
    auto token = random_token_hex(row.source);
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().message, row.text);
  }
}

// The header ends in a newline, so whatever is written next to the launch log starts on a fresh
// line.
TEST(LaunchHeader, IsOneLine) {
  EXPECT_EQ(launch_header(3, 4242, "/opt/ZELM/ravilo-worker"),
            "=== ZELM sidecar launch 3 pid=4242 program=/opt/ZELM/ravilo-worker ===\n");
}

// A value may hold "=" and spaces, because only the name is split at "=". A NUL is refused in both
// names and values.
TEST(EnvNames, OnlyPassableNamesAndValues) {
  EXPECT_TRUE(is_passable_env_name("OLLAMA_HOST"));
  EXPECT_FALSE(is_passable_env_name(""));
  EXPECT_FALSE(is_passable_env_name("A=B"));
  EXPECT_FALSE(is_passable_env_name(std::string("A\0B", 3)));
  EXPECT_TRUE(is_passable_env_value("a=b c"));
  EXPECT_FALSE(is_passable_env_value(std::string("a\0b", 3)));
}

// The rows fix the matching rules. Case is ignored ("ld_preload"). "LD_" is refused as a prefix,
// while "LD" and "LDAP_URI" pass. PATH must match exactly, so "XPATH" and "PATHS" pass. "PYTHON"
// matches as a prefix, but "PYTHO" does not. "NODE_OPTIONS" is refused, but "NODE_OPTION" and
// "NODE_ENV" pass. Matching is anchored at the start, so "OLD_LD_PRELOAD" passes. "LD_PRELOAD=x"
// gets the malformed phrase, which shows the form check runs before the hook check.
TEST(EnvNames, TheLoadersAndInterpretersHooksAreRefusedAndLookAlikesAccepted) {
  const std::string hook = "is refused: it changes how the worker is loaded or interpreted";
  const std::string malformed = "is not usable as an environment variable name";
  struct Row {
    std::string name;
    std::optional<std::string> refusal;
  };
  const Row rows[] = {
      // the dynamic loaders
      {"LD_PRELOAD", hook},
      {"LD_LIBRARY_PATH", hook},
      {"LD_AUDIT", hook},
      {"LD_", hook},
      {"ld_preload", hook},
      {"Ld_Library_Path", hook},
      {"DYLD_INSERT_LIBRARIES", hook},
      {"LDR_PRELOAD", hook},
      {"LIBPATH", hook},
      {"_RLD_LIST", hook},
      // the C library
      {"GCONV_PATH", hook},
      {"GLIBC_TUNABLES", hook},
      {"MALLOC_CHECK_", hook},
      {"MALLOC_ARENA_MAX", hook},
      {"LOCPATH", hook},
      {"NLSPATH", hook},
      {"HOSTALIASES", hook},
      {"RES_OPTIONS", hook},
      // programs and shells
      {"PATH", hook},
      {"path", hook},
      {"IFS", hook},
      {"ENV", hook},
      {"BASH_ENV", hook},
      {"BASH_FUNC_ls%%", hook},
      {"SHELLOPTS", hook},
      {"TERMINFO", hook},
      // interpreters
      {"PYTHONPATH", hook},
      {"PYTHONSTARTUP", hook},
      {"PYTHONHOME", hook},
      {"NODE_OPTIONS", hook},
      {"NODE_PATH", hook},
      {"PERL5OPT", hook},
      {"PERL5LIB", hook},
      {"PERLLIB", hook},
      {"RUBYOPT", hook},
      {"RUBYLIB", hook},
      {"JAVA_TOOL_OPTIONS", hook},
      {"LUA_INIT_5_4", hook},
      {"OPENSSL_CONF", hook},
      {"KRB5_CONFIG", hook},
      // malformed
      {"", malformed},
      {"A=B", malformed},
      {"LD_PRELOAD=x", malformed},
      {std::string("A\0B", 3), malformed},
      // look-alikes, and what the panel passes
      {"LD", std::nullopt},
      {"LDAP_URI", std::nullopt},
      {"OLD_LD_PRELOAD", std::nullopt},
      {"XPATH", std::nullopt},
      {"PATHS", std::nullopt},
      {"MODEL_PATH", std::nullopt},
      {"MALLOC", std::nullopt},
      {"PYTHO", std::nullopt},
      {"NODE_ENV", std::nullopt},
      {"NODE_OPTION", std::nullopt},
      {"PERL_LOCAL", std::nullopt},
      {"RUB", std::nullopt},
      {"ENVIRONMENT", std::nullopt},
      {"MY_ENV", std::nullopt},
      {"CONTROL_PLANE_URL", std::nullopt},
      {"OLLAMA_HOST", std::nullopt},
      {"MODEL_DIR", std::nullopt},
      {"ENROLL_TOKEN", std::nullopt},
      {"WORKER_VRAM_MB", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto refusal = env_name_refusal(row.name);
    // Converts the string_view refusal to an owned string so it can be compared with the row's
    // optional string.
    EXPECT_EQ(refusal ? std::optional<std::string>(*refusal) : std::nullopt, row.refusal);
    // The bool check must agree with the refusal for every row, malformed and look-alike names
    // included.
    EXPECT_EQ(is_passable_env_name(row.name), !row.refusal);
  }
}

// Every test gets a fresh temporary folder that plays the application's folder.
class FindWorkerProgram : public ::testing::Test {
 protected:
  // Writes a one-line shell script and marks it 0755, so the search can see an existing executable
  // file.
  void make_executable(const std::string& name) {
    write_file(dir_.path() / name, "#!/bin/sh\n");
    ::chmod((dir_.path() / name).c_str(), 0755);
  }
  // The application's path is never created. The search only uses its parent folder, as the
  // "nothing beside the app" row shows.
  std::filesystem::path app() const { return dir_.path() / "ravilo-worker-ui"; }

  TempDir dir_;
};

// Only a bundled "ravilo-worker" exists, so any row that falls back returns it. A usable override
// is trimmed of surrounding white space and returned without checking that the file exists. An
// override that is empty, only white space, or not valid text (the lone 0xff byte) counts as
// unset.
TEST_F(FindWorkerProgram, OverrideVariableWinsWhenItHoldsText) {
  make_executable("ravilo-worker");
  const auto bundled = dir_.path() / "ravilo-worker";
  struct Row {
    const char* name;
    std::optional<std::string> value;
    std::filesystem::path expected;
  };
  const Row rows[] = {
      {"unset", std::nullopt, bundled},
      {"set", "/usr/bin/other", "/usr/bin/other"},
      {"trimmed", "  /usr/bin/other\t\n", "/usr/bin/other"},
      {"missing file is not checked", "/no/such/worker", "/no/such/worker"},
      {"white space only counts as unset", " \t ", bundled},
      {"empty counts as unset", "", bundled},
      {"not text counts as unset", "/bin/\xff", bundled},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto found = find_worker_program(row.value, app());
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(*found, row.expected);
  }
}

// A folder named "ravilo-worker" is skipped rather than returned. Once the long target-named
// ".exe" also exists, it is chosen over "ravilo-worker.exe", which shows it is tried earlier.
TEST_F(FindWorkerProgram, NamesAreTriedInOrderAndFoldersSkipped) {
  std::filesystem::create_directory(dir_.path() / "ravilo-worker");
  make_executable("ravilo-worker.exe");
  auto found = find_worker_program(std::nullopt, app());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, dir_.path() / "ravilo-worker.exe");

  make_executable("ravilo-worker-x86_64-pc-windows-msvc.exe");
  found = find_worker_program(std::nullopt, app());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, dir_.path() / "ravilo-worker-x86_64-pc-windows-msvc.exe");
}

// The result is the link's own path, not its target "real", and the link that points nowhere is
// not returned.
TEST_F(FindWorkerProgram, SymbolicLinksAreFollowed) {
  make_executable("real");
  std::filesystem::create_symlink(dir_.path() / "real", dir_.path() / "ravilo-worker");
  std::filesystem::create_symlink(dir_.path() / "nowhere",
                                  dir_.path() / "ravilo-worker-x86_64-pc-windows-msvc.exe");
  auto found = find_worker_program(std::nullopt, app());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, dir_.path() / "ravilo-worker");
}

// Covers the three owner-facing messages: the application's path could not be found (the system's
// error text is appended), the path has no folder part, and nothing usable was found in the
// folder.
TEST_F(FindWorkerProgram, FailuresNameTheReason) {
  struct Row {
    const char* name;
    std::expected<std::filesystem::path, std::error_code> own;
    std::string message;
  };
  const Row rows[] = {
      {"own path unknown", std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory)),
       "cannot locate app exe: No such file or directory"},
      {"no folder", std::filesystem::path("ravilo-worker-ui"), "app exe has no directory"},
      {"nothing beside the app", app(), "bundled sidecar missing next to " + dir_.path().string()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto found = find_worker_program(std::nullopt, row.own);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error(), row.message);
  }
}

}  // namespace
}  // namespace zelm::supervisor
