#include <cstdlib>
#include <string>
#include <system_error>

#include "bootstrap/engine_client.hpp"
#include "bootstrap/setup_internal.hpp"
#include "json/json.hpp"
#include "text/text.hpp"

namespace zelm::bootstrap {
namespace fs = std::filesystem;

namespace {

constexpr const char* executable_name = "ollama";
constexpr char path_separator = ':';

bool is_file(const fs::path& candidate) {
  std::error_code ec;
  return fs::is_regular_file(candidate, ec);
}

}  // namespace

std::optional<fs::path> find_ollama(const EnvLookup& env) {
  struct InstallFolder {
    const char* variable;
    fs::path below;
  };
  const InstallFolder install_folders[] = {
      {"LOCALAPPDATA", fs::path("Programs") / "Ollama"},
      {"ProgramFiles", "Ollama"},
      {"ProgramFiles(x86)", "Ollama"},
  };
  for (const auto& folder : install_folders) {
    const auto value = env(folder.variable);
    if (!value) continue;
    const fs::path candidate = fs::path(*value) / folder.below / executable_name;
    if (is_file(candidate)) return candidate;
  }
  if (const auto path = env("PATH")) {
    std::string_view rest = *path;
    for (;;) {
      const std::size_t end = rest.find(path_separator);
      // An empty entry is the current folder, as the shell reads PATH.
      const fs::path candidate = fs::path(rest.substr(0, end)) / executable_name;
      if (is_file(candidate)) return candidate;
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return std::nullopt;
}

std::optional<fs::path> find_ollama() {
  return find_ollama([](const char* name) -> std::optional<std::string> {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in this process changes its environment.
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  });
}

bool ollama_server_running(std::string_view address) {
  auto client = http_client(version_timeout, address);
  if (!client) return false;
  const auto reply = client->get("/api/version");
  return reply && reply->status >= 200 && reply->status <= 299;
}

bool model_present(std::string_view address) {
  auto client = http_client(tags_timeout, address);
  if (!client) return false;
  // Whatever the status: the list in the body is what counts.
  const auto reply = client->get("/api/tags");
  if (!reply) return false;
  if (!zelm::text::is_valid_utf8(reply->body)) return false;
  return model_in_tags(reply->body, model_name);
}

bool model_in_tags(std::string_view text, std::string_view name) {
  const auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return false;
  const auto models = parsed->find("models");
  if (models == parsed->end() || !models->is_array()) return false;
  const std::string tagged = std::string(name) + ":";
  for (const auto& entry : *models) {
    if (!entry.is_object()) continue;
    const auto found = entry.find("name");
    if (found == entry.end() || !found->is_string()) continue;
    const auto& listed = found->get_ref<const std::string&>();
    if (listed == name || listed.starts_with(tagged)) return true;
  }
  return false;
}

Detection detect(const SetupConfig& config) {
  Detection d;
  d.path = config.find_executable ? config.find_executable() : find_ollama();
  d.installed = d.path.has_value();
  if (d.installed) d.running = ollama_server_running(config.engine_address);
  if (d.running) d.model_present = model_present(config.engine_address);
  return d;
}

}  // namespace zelm::bootstrap
