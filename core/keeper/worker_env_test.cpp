// The worker's environment made from the limits, the data folder and the control-plane address: the
// same variables and rules the control panel used to apply.

#include "keeper/worker_env.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>

namespace zelm::keeper {
namespace {

// Returns the first value under the name, or nullopt when absent; the check at the end of each row
// that every name occurs once makes "first" and "only" agree.
std::optional<std::string> value_of(const WorkerEnv& env, const std::string& name) {
  for (const auto& [n, v] : env) {
    if (n == name) return v;
  }
  return std::nullopt;
}

TEST(WorkerEnv, TheDefaultsInOrder) {
  // Compares the whole vector, so both the order and the absence of any extra variable are
  // checked, not just the names.
  EXPECT_EQ(worker_env(policy::Policy{}, "/d", "https://cp"), (WorkerEnv{
                                                                  {"CONTROL_PLANE_URL", "https://cp"},
                                                                  {"BACKEND", "ollama"},
                                                                  {"DEVICE_KEY_PATH", "/d/device-key.json"},
                                                                  {"WORKER_VRAM_MB", "0"},
                                                                  {"MODEL_CACHE_QUOTA_BYTES", "0"},
                                                                  {"OLLAMA_MODEL", "lfm3"},
                                                                  {"WORKER_MODELS", "lfm3"},
                                                                  {"OLLAMA_HOST", "http://127.0.0.1:11434"},
                                                              }));
  // The limits the keeper applies are not the worker's business.
  policy::Policy limits;
  // These fields only steer the keeper's limits; the environment must equal the default one, so
  // worker_env reads none of them.
  limits.enabled = true;
  limits.idle_only_minutes = 10;
  limits.active_hours = policy::ActiveHours{"22:00", "06:00", std::nullopt};
  limits.autostart = true;
  EXPECT_EQ(worker_env(limits, "/d", "https://cp"), worker_env(policy::Policy{}, "/d", "https://cp"));
}

TEST(WorkerEnv, Table) {
  using Change = std::function<void(policy::Policy&)>;
  // One case: a change to a default policy, the data folder, and the expected value per variable.
  struct Row {
    const char* name;
    Change change;
    const char* folder;
    // Only the listed names are checked; the rest of the environment may hold anything.
    std::map<std::string, std::optional<std::string>> expected;  // nullopt: not set
  };
  const Row rows[] = {
      {"no model: neither model variable",
       [](policy::Policy& p) { p.ollama_model.reset(); },
       "/d",
       {{"OLLAMA_MODEL", std::nullopt}, {"WORKER_MODELS", std::nullopt}}},
      {"blank model and host",
       [](policy::Policy& p) {
         // White space alone trims to nothing, so neither model variable nor OLLAMA_HOST is set.
         p.ollama_model = "  ";
         p.ollama_host = " ";
       },
       "/d",
       {{"OLLAMA_MODEL", std::nullopt}, {"WORKER_MODELS", std::nullopt}, {"OLLAMA_HOST", std::nullopt}}},
      {"no host", [](policy::Policy& p) { p.ollama_host.reset(); }, "/d", {{"OLLAMA_HOST", std::nullopt}}},
      {"model and host trimmed",
       [](policy::Policy& p) {
         // A leading tab and trailing spaces are cut; the inner text stays as it is.
         p.ollama_model = " m1 ";
         p.ollama_host = "\thttp://h:1 ";
       },
       "/d",
       {{"OLLAMA_MODEL", "m1"}, {"WORKER_MODELS", "m1"}, {"OLLAMA_HOST", "http://h:1"}}},
      {"canned keeps the model, no worker models",
       [](policy::Policy& p) { p.backend = "canned"; },
       "/d",
       {{"BACKEND", "canned"},
        {"OLLAMA_MODEL", "lfm3"},
        {"WORKER_MODELS", std::nullopt},
        {"MODEL_DIR", std::nullopt}}},
      {"subprocess",
       [](policy::Policy& p) { p.backend = "subprocess"; },
       "/d",
       {{"BACKEND", "subprocess"}, {"WORKER_MODELS", std::nullopt}}},
      {"llamacpp with a trailing slash",
       [](policy::Policy& p) { p.backend = "llamacpp"; },
       "/data/zelm/",
       {{"MODEL_DIR", "/data/zelm/model-cache"}, {"DEVICE_KEY_PATH", "/data/zelm/device-key.json"}}},
      {"an unknown backend counts as ollama",
       [](policy::Policy& p) { p.backend = "gpu-magic"; },
       "/d",
       {{"BACKEND", "ollama"}, {"WORKER_MODELS", "lfm3"}}},
      {"numbers as decimal text",
       [](policy::Policy& p) {
         // Plain values show that the numbers are written as base-ten text without separators.
         p.vram_budget_mib = 8192;
         p.model_storage_quota_bytes = 1610612736;
       },
       "/d",
       {{"WORKER_VRAM_MB", "8192"}, {"MODEL_CACHE_QUOTA_BYTES", "1610612736"}}},
      {"the largest numbers",
       [](policy::Policy& p) {
         // The maximum unsigned 64-bit value must come out as its full decimal text, with no sign
         // or truncation.
         p.vram_budget_mib = UINT64_MAX;
         p.model_storage_quota_bytes = UINT64_MAX;
       },
       "/d",
       {{"WORKER_VRAM_MB", "18446744073709551615"}, {"MODEL_CACHE_QUOTA_BYTES", "18446744073709551615"}}},
  };
  for (const Row& row : rows) {
    // Labels any failure below with the row's name, since all rows share one test.
    SCOPED_TRACE(row.name);
    // Each row starts from a fresh default policy, so one row's change never leaks into the next.
    policy::Policy p;
    row.change(p);
    const WorkerEnv env = worker_env(p, row.folder, "https://cp");
    for (const auto& [name, value] : row.expected) EXPECT_EQ(value_of(env, name), value) << name;
    // Each variable once.
    std::map<std::string, int> seen;
    // A count starts at zero for a new name, so a second occurrence makes it 2 and fails.
    for (const auto& [name, value] : env) EXPECT_EQ(++seen[name], 1) << name;
  }
}

}  // namespace
}  // namespace zelm::keeper
