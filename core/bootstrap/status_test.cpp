#include <gtest/gtest.h>

#include "bootstrap/setup_internal.hpp"

namespace zelm::bootstrap {
namespace {

TEST(SetupStatus, DefaultWritesEveryKeyInOrderWithNulls) {
  EXPECT_EQ(to_json(SetupStatus{}).dump(),
            R"({"running":false,"phase":"checking","message":"Checking this computer…",)"
            R"("downloadedBytes":null,"totalBytes":null,"error":null,"ollamaInstalled":false,)"
            R"("ollamaRunning":false,"modelInstalled":false,"ready":false,"ollamaPath":null})");
}

TEST(SetupStatus, WritesValuesWhenPresent) {
  SetupStatus s;
  s.running = true;
  s.phase = Phase::pulling;
  s.message = "pulling manifest…";
  s.downloaded_bytes = 18446744073709551615ULL;
  s.total_bytes = 0;
  s.error = "boom";
  s.ollama_installed = s.ollama_running = true;
  s.ollama_path = "/usr/bin/ollama";
  EXPECT_EQ(to_json(s).dump(),
            R"({"running":true,"phase":"pulling","message":"pulling manifest…",)"
            R"("downloadedBytes":18446744073709551615,"totalBytes":0,"error":"boom","ollamaInstalled":true,)"
            R"("ollamaRunning":true,"modelInstalled":false,"ready":false,"ollamaPath":"/usr/bin/ollama"})");
}

TEST(SetupStatus, PhaseNames) {
  const std::pair<Phase, const char*> cases[] = {
      {Phase::checking, "checking"}, {Phase::required, "required"}, {Phase::ready, "ready"},
      {Phase::starting, "starting"}, {Phase::pulling, "pulling"},   {Phase::error, "error"},
  };
  for (const auto& [phase, name] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(phase_name(phase), name);
  }
}

TEST(ApplyDetection, SetsFlagsPhaseMessageAndPathFromTheTable) {
  struct Case {
    Detection detection;
    Phase phase;
    const char* message;
    bool ready;
  };
  const std::filesystem::path exe = "/opt/ollama/bin/ollama";
  const Case cases[] = {
      {{std::nullopt, false, false, false},
       Phase::required,
       "Ollama is not installed. ZELM can install it and download the LFM3 model for you.",
       false},
      {{exe, true, false, false},
       Phase::required,
       "Ollama is installed but not running. Finish setup to start it and get the LFM3 model.",
       false},
      {{exe, true, true, false},
       Phase::required,
       "Ollama is ready, but the LFM3 model is missing. Finish setup to download it.",
       false},
      {{exe, true, true, true}, Phase::ready, "Ollama and the LFM3 model are ready on this computer.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    SetupStatus s;
    // What detection must leave alone.
    s.running = true;
    s.error = "earlier failure";
    s.downloaded_bytes = 5;
    s.total_bytes = 10;
    s.ollama_path = "/stale";
    apply_detection(s, c.detection);
    EXPECT_EQ(s.phase, c.phase);
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(s.ready, c.ready);
    EXPECT_EQ(s.ollama_installed, c.detection.installed);
    EXPECT_EQ(s.ollama_running, c.detection.running);
    EXPECT_EQ(s.model_installed, c.detection.model_present);
    EXPECT_EQ(s.ollama_path, c.detection.path ? std::optional<std::string>(exe.string()) : std::nullopt);
    EXPECT_TRUE(s.running);
    EXPECT_EQ(s.error, "earlier failure");
    EXPECT_EQ(s.downloaded_bytes, 5u);
    EXPECT_EQ(s.total_bytes, 10u);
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
  SetupStatus expected = shared.status;
  expected.phase = Phase::starting;
  expected.message = "Starting the local Ollama server…";
  expected.error.reset();
  set_phase(shared, Phase::starting, "Starting the local Ollama server…");
  EXPECT_EQ(shared.status, expected);
}

}  // namespace
}  // namespace zelm::bootstrap
