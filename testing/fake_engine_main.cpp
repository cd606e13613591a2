// fake-engine: the local model engine's executable as the tests play it. The app finds it under the
// engine's name (a link named ollama in a folder of PATH) and starts it as "fake-engine serve"; it then
// listens on OLLAMA_HOST ("127.0.0.1:<port>") and answers like the engine's server: /api/version,
// /api/tags, and a streamed /api/pull after which the model is listed. Once it listens it says so on
// standard output; it runs until a signal ends it.
//
//   FAKE_ENGINE_MODEL=1     the model is listed from the start
//   FAKE_ENGINE_PULL=stall  the download sends its first lines, then nothing more
//   FAKE_ENGINE_PULL_MS=N   the download's progress is spread over about N ms (default 0)
//   FAKE_ENGINE_EXIT=N      exit with status N at once, without listening

#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "zelm/testing/fake_engine.hpp"

namespace {

using zelm::testing::FakeEngine;
using zelm::testing::Reply;
using zelm::testing::Step;

constexpr std::uint64_t model_bytes = 3489660928;  // 3.25 GiB, in ten steps
constexpr int progress_steps = 10;
const Reply tags_missing = Reply::json(R"({"models":[{"name":"other:latest"}]})");
const Reply tags_present = Reply::json(R"({"models":[{"name":"lfm3:latest"}]})");

std::string_view env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::uint64_t number(std::string_view text) {
  std::uint64_t value = 0;
  (void)std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

std::string progress_line(std::uint64_t done) {
  return R"({"status":"pulling 6a0746a1ec1a","digest":"sha256:6a0746a1ec1a","total":)" +
         std::to_string(model_bytes) + R"(,"completed":)" + std::to_string(done) + "}\n";
}

Reply pull_reply(FakeEngine& engine) {
  std::vector<Step> steps = {Step::send("{\"status\":\"pulling manifest\"}\n"), Step::send(progress_line(0))};
  if (env("FAKE_ENGINE_PULL") == "stall") {
    steps.push_back(Step::stall());
    return Reply::stream(std::move(steps));
  }
  const auto pause = std::chrono::milliseconds(number(env("FAKE_ENGINE_PULL_MS")) / progress_steps);
  for (int i = 1; i <= progress_steps; ++i) {
    if (pause.count() > 0) steps.push_back(Step::pause(pause));
    steps.push_back(Step::send(progress_line(model_bytes / progress_steps * static_cast<std::uint64_t>(i))));
  }
  steps.push_back(Step::send("{\"status\":\"verifying sha256 digest\"}\n"));
  steps.push_back(Step::send("{\"status\":\"writing manifest\"}\n"));
  steps.push_back(Step::call([&engine] { engine.on("/api/tags", {tags_present}); }));
  steps.push_back(Step::send("{\"status\":\"success\"}\n"));
  return Reply::stream(std::move(steps));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]) != "serve") {
    std::fputs("usage: fake-engine serve\n", stderr);
    return 2;
  }
  if (const auto code = env("FAKE_ENGINE_EXIT"); !code.empty()) {
    std::fprintf(stderr, "fake engine: exiting with status %.*s\n", static_cast<int>(code.size()),
                 code.data());
    return static_cast<int>(number(code));
  }
  const std::string_view host = env("OLLAMA_HOST");
  constexpr std::string_view loopback = "127.0.0.1:";
  const auto port = number(host.starts_with(loopback) ? host.substr(loopback.size()) : "");
  if (port == 0 || port > 65535) {
    std::fputs("fake engine: OLLAMA_HOST must be 127.0.0.1:<port>\n", stderr);
    return 2;
  }

  // Before any thread starts, so that only the wait below takes these signals.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  FakeEngine engine(static_cast<std::uint16_t>(port));
  if (!engine.listening()) {
    std::fprintf(stderr, "fake engine: cannot listen on %.*s\n", static_cast<int>(host.size()), host.data());
    return 1;
  }
  engine.on("/api/version", {Reply::json(R"({"version":"0.0.0-fake"})")});
  engine.on("/api/tags", {env("FAKE_ENGINE_MODEL") == "1" ? tags_present : tags_missing});
  engine.on("/api/pull", {pull_reply(engine)});
  // On standard output, so that one who started it can wait for the line.
  std::printf("fake engine listening on %.*s\n", static_cast<int>(host.size()), host.data());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&ending, &signal);
  return 0;
}
