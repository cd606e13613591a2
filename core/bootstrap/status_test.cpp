/*
 * Tests pin the status module's behaviour exactly. They compare JSON text byte for byte (key order
 * and nulls included), check each phase name, and give the install advice for each system. They
 * also check which fields apply_detection, end_run and set_phase replace and which they must leave
 * untouched. Each case sets up stale or mid-run values first, so a field that should survive shows
 * up when it gets lost.
 */
#include <gtest/gtest.h>

#include "bootstrap/setup_internal.hpp"

namespace zelm::bootstrap {
namespace {

using platform::System;

constexpr const char* linux_install =
    "Ollama is not installed. Install it with the command below, then choose Check again.";
constexpr const char* linux_command = "curl -fsSL https://ollama.com/install.sh | sh";

// A default status writes all 16 keys, with every optional as null and the phase and message at
// their declared defaults.
TEST(SetupStatus, DefaultWritesEveryKeyInOrderWithNulls) {
  EXPECT_EQ(to_json(SetupStatus{}).dump(),
            R"({"running":false,"phase":"checking","message":"Checking this computer…",)"
            R"("downloadedBytes":null,"totalBytes":null,"error":null,"ollamaInstalled":false,)"
            R"("ollamaRunning":false,"modelInstalled":false,"ready":false,"ollamaPath":null,)"
            R"("code":null,"installCommand":null,"bytesPerSecond":null,"secondsLeft":null,"logPath":null})");
}

TEST(SetupStatus, WritesValuesWhenPresent) {
  SetupStatus s;
  s.running = true;
  s.phase = Phase::pulling;
  s.message = "Downloading the model…";
  // The largest 64-bit unsigned value checks that byte counts are written as exact integers. The
  // zeros for totalBytes and secondsLeft check that zero is written as 0 and not as null.
  s.downloaded_bytes = 18446744073709551615ULL;
  s.total_bytes = 0;
  s.error = "boom";
  s.ollama_installed = s.ollama_running = true;
  s.ollama_path = "/usr/bin/ollama";
  s.code = "DOWNLOAD";
  s.install_command = "install it";
  s.bytes_per_second = 12000000;
  s.seconds_left = 0;
  s.log_path = "/data/logs/setup-1.log";
  EXPECT_EQ(to_json(s).dump(),
            R"({"running":true,"phase":"pulling","message":"Downloading the model…",)"
            R"("downloadedBytes":18446744073709551615,"totalBytes":0,"error":"boom","ollamaInstalled":true,)"
            R"("ollamaRunning":true,"modelInstalled":false,"ready":false,"ollamaPath":"/usr/bin/ollama",)"
            R"("code":"DOWNLOAD","installCommand":"install it","bytesPerSecond":12000000,"secondsLeft":0,)"
            R"("logPath":"/data/logs/setup-1.log"})");
}

TEST(SetupStatus, PhaseNames) {
  const std::pair<Phase, const char*> cases[] = {
      {Phase::checking, "checking"}, {Phase::required, "required"}, {Phase::ready, "ready"},
      {Phase::starting, "starting"}, {Phase::pulling, "pulling"},   {Phase::error, "error"},
      {Phase::canceled, "canceled"},
  };
  // SCOPED_TRACE names the failing phase in the output.
  for (const auto& [phase, name] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(phase_name(phase), name);
  }
}

TEST(InstallAdvice, SaysHowToInstallOnEachSystem) {
  const InstallAdvice on_linux = install_advice(System::gnu_linux);
  EXPECT_STREQ(on_linux.message, linux_install);
  EXPECT_STREQ(on_linux.command, linux_command);
  const InstallAdvice on_mac = install_advice(System::macos);
  EXPECT_STREQ(
      on_mac.message,
      "Ollama is not installed. Download it from https://ollama.com/download, then choose Check again.");
  // EXPECT_EQ against nullptr compares the pointer itself, since there is no string to compare.
  EXPECT_EQ(on_mac.command, nullptr);
}

TEST(ApplyDetection, SetsFlagsPhaseMessageAndPathFromTheTable) {
  struct Case {
    Detection detection;
    Phase phase;
    const char* message;
    bool ready;
    std::optional<std::string> code;
    std::optional<std::string> command;
  };
  const std::filesystem::path exe = "/opt/ollama/bin/ollama";
  // Each Detection is given as path, installed, running, model present, which is the order the
  // checks below read them in. The first case has no path and nothing installed, so it is the only
  // case that expects a code and a command.
  const Case cases[] = {
      {{std::nullopt, false, false, false},
       Phase::required,
       linux_install,
       false,
       "ENGINE_MISSING",
       linux_command},
      {{exe, true, false, false},
       Phase::required,
       "Ollama is installed but not running. Finish setup to start it and get the LFM3 model.",
       false,
       {},
       {}},
      {{exe, true, true, false},
       Phase::required,
       "Ollama is ready, but the LFM3 model is missing. Finish setup to download it.",
       false,
       {},
       {}},
      {{exe, true, true, true},
       Phase::ready,
       "Ollama and the LFM3 model are ready on this computer.",
       true,
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The values set next are stale on purpose. apply_detection must replace code, command and
    // path, and keep running, error, byte counts and log path.
    SetupStatus s;
    // What detection must leave alone, and what it must replace.
    s.running = true;
    s.error = "earlier failure";
    s.downloaded_bytes = 5;
    s.total_bytes = 10;
    s.log_path = "/data/logs/setup-1.log";
    s.ollama_path = "/stale";
    s.code = "STALE";
    s.install_command = "stale";
    apply_detection(s, c.detection, System::gnu_linux);
    EXPECT_EQ(s.phase, c.phase);
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(s.ready, c.ready);
    EXPECT_EQ(s.code, c.code);
    EXPECT_EQ(s.install_command, c.command);
    EXPECT_EQ(s.ollama_installed, c.detection.installed);
    EXPECT_EQ(s.ollama_running, c.detection.running);
    EXPECT_EQ(s.model_installed, c.detection.model_present);
    // For this plain absolute path, paths::display is expected to give exactly exe.string().
    EXPECT_EQ(s.ollama_path, c.detection.path ? std::optional<std::string>(exe.string()) : std::nullopt);
    EXPECT_TRUE(s.running);
    EXPECT_EQ(s.error, "earlier failure");
    EXPECT_EQ(s.downloaded_bytes, 5u);
    EXPECT_EQ(s.total_bytes, 10u);
    EXPECT_EQ(s.log_path, "/data/logs/setup-1.log");
  }
}

TEST(EndRun, ACancelIsNeutralAMissingEngineAsksForItAndOnlyAFailureIsAnError) {
  using Kind = RunFailure::Kind;
  constexpr const char* failed = "Setup did not finish. Choose Set up automatically to try again.";
  struct Case {
    RunFailure failure;
    Phase phase;
    const char* message;
    std::optional<std::string> error;
    std::optional<std::string> code;
    std::optional<std::string> command;
    bool progress_kept;
  };
  // A cancel goes to the canceled phase and loses its progress. A missing engine goes back to
  // "required" with the Linux install command. The other four kinds become errors that carry their
  // own text and code and keep their progress.
  const Case cases[] = {
      {{Kind::canceled, {}},
       Phase::canceled,
       "Setup canceled. Choose Set up automatically to start again.",
       {},
       {},
       {},
       false},
      {{Kind::engine_missing, {}}, Phase::required, linux_install, {}, "ENGINE_MISSING", linux_command, true},
      {{Kind::engine_start, "Ollama exited (code 1) while starting."},
       Phase::error,
       failed,
       "Ollama exited (code 1) while starting.",
       "ENGINE_START",
       {},
       true},
      {{Kind::download, "Ollama could not download the model: disk full"},
       Phase::error,
       failed,
       "Ollama could not download the model: disk full",
       "DOWNLOAD",
       {},
       true},
      {{Kind::model_missing, "Ollama finished but the LFM3 model is still missing."},
       Phase::error,
       failed,
       "Ollama finished but the LFM3 model is still missing.",
       "MODEL_MISSING",
       {},
       true},
      {{Kind::internal, "setup stopped unexpectedly"},
       Phase::error,
       failed,
       "setup stopped unexpectedly",
       "SETUP",
       {},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    SetupStatus s;
    s.running = true;
    s.phase = Phase::pulling;
    s.message = "Downloading the model…";
    s.downloaded_bytes = 5;
    s.total_bytes = 10;
    s.bytes_per_second = 2;
    s.seconds_left = 3;
    s.ollama_installed = s.ollama_running = true;
    s.ollama_path = "/usr/bin/ollama";
    s.log_path = "/data/logs/setup-1.log";
    // end_run is given a status taken in the middle of a download.
    end_run(s, c.failure, System::gnu_linux);

    // The expected status starts from defaults, so running=false and null rates come from there.
    // Only what end_run keeps or sets is filled in.
    SetupStatus expected;
    expected.phase = c.phase;
    expected.message = c.message;
    expected.error = c.error;
    expected.code = c.code;
    expected.install_command = c.command;
    if (c.progress_kept) {
      expected.downloaded_bytes = 5;
      expected.total_bytes = 10;
    }
    expected.ollama_installed = expected.ollama_running = true;
    expected.ollama_path = "/usr/bin/ollama";
    expected.log_path = "/data/logs/setup-1.log";
    // Comparing the full JSON checks every field at once, including the cleared running flag and
    // the cleared rates.
    EXPECT_EQ(to_json(s), to_json(expected));
    // The reason is never the message too.
    EXPECT_NE(s.error, std::optional<std::string>(s.message));
  }
}

TEST(SetPhase, ReplacesPhaseAndMessageAndClearsOnlyTheError) {
  SetupShared shared{SetupConfig{}};
  shared.status.running = true;
  shared.status.error = "old";
  shared.status.downloaded_bytes = 1;
  shared.status.total_bytes = 2;
  shared.status.ollama_installed = true;
  shared.status.ollama_path = "/x/ollama";
  // The expected status is copied before the call and only three fields are changed. Everything
  // else, such as byte counts and path, must come through set_phase unchanged.
  SetupStatus expected = shared.status;
  expected.phase = Phase::starting;
  expected.message = "Starting the local Ollama server…";
  expected.error.reset();
  set_phase(shared, Phase::starting, "Starting the local Ollama server…");
  EXPECT_EQ(shared.status, expected);
}

TEST(StartTexts, SayHowTheEngineEndedOrHowLongItWasGiven) {
  // start_ended puts the text it is given between a fixed prefix and suffix.
  EXPECT_EQ(text::start_ended("exited (code 1)"), "Ollama exited (code 1) while starting.");
  EXPECT_EQ(text::start_ended("stopped by signal 9"), "Ollama stopped by signal 9 while starting.");
  EXPECT_EQ(text::start_timed_out(std::chrono::seconds(30)),
            "Ollama was started but did not answer within 30 seconds.");
  // One second takes the singular form.
  EXPECT_EQ(text::start_timed_out(std::chrono::seconds(1)),
            "Ollama was started but did not answer within 1 second.");
}

}  // namespace
}  // namespace zelm::bootstrap
