/*
 * Turns the saved policy, the data folder and the control-plane address into the worker's
 * variables: five always, in a fixed order, then model and host only when their trimmed text is
 * non-empty, and a model directory only for the llamacpp backend.
 */
#include "keeper/worker_env.hpp"

#include <algorithm>
#include <optional>

#include "paths/paths.hpp"
#include "text/text.hpp"

namespace zelm::keeper {
namespace {

// The trimmed text, or nothing when there is none left.
std::optional<std::string> trimmed(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view t = text::trim_white_space(*value);
  // Text of only white space counts as unset, so a setting of "  " adds no variable.
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

WorkerEnv worker_env(const policy::Policy& policy, const std::filesystem::path& folder,
                     std::string_view control_plane_url) {
  // Any backend outside known_backends is replaced by "ollama", and every later check uses that
  // replacement, so an unknown name also gets WORKER_MODELS.
  const bool known =
      std::ranges::find(known_backends, std::string_view(policy.backend)) != std::end(known_backends);
  const std::string backend = known ? policy.backend : "ollama";
  WorkerEnv env = {
      {"CONTROL_PLANE_URL", std::string(control_plane_url)},
      {"BACKEND", backend},
      {"DEVICE_KEY_PATH", paths::display(folder / paths::device_key_file)},
      {"WORKER_VRAM_MB", std::to_string(policy.vram_budget_mib)},
      {"MODEL_CACHE_QUOTA_BYTES", std::to_string(policy.model_storage_quota_bytes)},
  };
  if (const auto model = trimmed(policy.ollama_model)) {
    env.emplace_back("OLLAMA_MODEL", *model);
    if (backend == "ollama") env.emplace_back("WORKER_MODELS", *model);
  }
  if (const auto host = trimmed(policy.ollama_host)) env.emplace_back("OLLAMA_HOST", *host);
  if (backend == "llamacpp") env.emplace_back("MODEL_DIR", paths::display(folder / paths::model_cache_dir));
  return env;
}

}  // namespace zelm::keeper
