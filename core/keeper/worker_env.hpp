#pragma once

// The worker's environment as the core makes it from the owner's limits, the data folder and the
// control-plane address.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "policy/policy.hpp"

namespace zelm::keeper {

// Variables in the order they are made.
using WorkerEnv = std::vector<std::pair<std::string, std::string>>;

// The engines a worker knows; a saved backend that is none of them counts as "ollama".
inline constexpr std::string_view known_backends[] = {"canned", "ollama", "llamacpp", "subprocess"};

// CONTROL_PLANE_URL (the address as given: already normalised), BACKEND, DEVICE_KEY_PATH,
// WORKER_VRAM_MB, MODEL_CACHE_QUOTA_BYTES always; OLLAMA_MODEL (trimmed) when a model is set, with
// WORKER_MODELS the same for the "ollama" backend; OLLAMA_HOST (trimmed) when a host is set; MODEL_DIR
// for "llamacpp". Paths are the data folder's entries in display form.
[[nodiscard]] WorkerEnv worker_env(const policy::Policy& policy, const std::filesystem::path& folder,
                                   std::string_view control_plane_url);

}  // namespace zelm::keeper
