/*
 * Finds the local model engine and asks what state it is in. find_ollama looks for a regular file
 * named ollama in the per-user and program install folders, then in each PATH entry.
 * engine_address_from takes a port on this computer from OLLAMA_HOST, or falls back to the fixed
 * address. detect chains these steps: it asks the server only once an executable is found, and
 * asks for the model list only once the server answers. Environment reads go through an EnvLookup
 * so tests can pass their own variables; the overloads without one read the process environment.
 */
#include <charconv>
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

// is_regular_file follows symlinks, so a link to a file counts while a folder or a dangling link
// does not; the error_code overload returns false instead of throwing.
bool is_file(const fs::path& candidate) {
  std::error_code ec;
  return fs::is_regular_file(candidate, ec);
}

std::optional<std::string> process_environment(const char* name) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in this process changes its environment.
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<fs::path> find_ollama(const EnvLookup& env) {
  struct InstallFolder {
    const char* variable;
    fs::path below;
  };
  // Searched in this order, all before PATH, and the first regular file found wins.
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
      // With PATH "/a:/b", the first pass tries /a/ollama and drops "/a:"; the second finds no
      // separator, so substr takes the rest, tries /b/ollama and the loop stops.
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

std::optional<fs::path> find_ollama() { return find_ollama(process_environment); }

std::string engine_address_from(const EnvLookup& env) {
  const auto value = env("OLLAMA_HOST");
  if (!value) return std::string(engine_address);
  std::string_view rest = *value;
  if (rest.starts_with("http://")) rest.remove_prefix(7);
  // Only this computer: the engine's loopback address, or every address it listens on.
  bool local = false;
  for (const std::string_view host : {"127.0.0.1:", "localhost:", "0.0.0.0:"}) {
    if (rest.starts_with(host)) {
      rest.remove_prefix(host.size());
      local = true;
      break;
    }
  }
  // from_chars reads digits only, so a sign, an empty port or a path after the port fails one of
  // the checks below.
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
  // rest.empty() is tested before rest.front(). A leading '0' rejects both port 0 and forms like
  // "08080". For example, "localhost:8080" leaves rest "8080", which parses whole to 8080.
  if (!local || rest.empty() || ec != std::errc() || end != rest.data() + rest.size() ||
      rest.front() == '0' || port > 65535) {
    return std::string(engine_address);
  }
  return "http://127.0.0.1:" + std::string(rest);
}

SetupConfig setup_config_from_environment() {
  SetupConfig config;
  config.engine_address = engine_address_from(process_environment);
  return config;
}

bool ollama_server_running(std::string_view address, StopRequest* stop) {
  auto client = http_client(version_timeout, address);
  if (!client) return false;
  const auto reply = client->get("/api/version", stop);
  // Any 2xx status counts; a failed connection or a time-out gives no reply and so false.
  return reply && reply->status >= 200 && reply->status <= 299;
}

bool model_present(std::string_view address, StopRequest* stop) {
  auto client = http_client(tags_timeout, address);
  if (!client) return false;
  // Whatever the status: the list in the body is what counts.
  const auto reply = client->get("/api/tags", stop);
  if (!reply) return false;
  // Invalid UTF-8 in the body counts as no model, before any JSON parsing.
  if (!zelm::text::is_valid_utf8(reply->body)) return false;
  return model_in_tags(reply->body, model_name);
}

bool model_in_tags(std::string_view text, std::string_view name) {
  const auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return false;
  const auto models = parsed->find("models");
  if (models == parsed->end() || !models->is_array()) return false;
  // With "lfm3", this matches "lfm3" and "lfm3:7b" but not "lfm3-mini", "LFM3" or "library/lfm3".
  const std::string tagged = std::string(name) + ":";
  for (const auto& entry : *models) {
    if (!entry.is_object()) continue;
    const auto found = entry.find("name");
    if (found == entry.end() || !found->is_string()) continue;
    const auto& listed = found->get_ref<const std::string&>();
    // One matching entry is enough; entries that are not objects, or lack a string name, are
    // skipped.
    if (listed == name || listed.starts_with(tagged)) return true;
  }
  return false;
}

Detection detect(const SetupConfig& config, StopRequest* stop) {
  Detection d;
  // A test's find_executable replaces the search; an empty function falls back to the real one.
  d.path = config.find_executable ? config.find_executable() : find_ollama();
  d.installed = d.path.has_value();
  // The server is asked only when an executable was found, and the model list only when the server
  // runs.
  if (d.installed) d.running = ollama_server_running(config.engine_address, stop);
  if (d.running) d.model_present = model_present(config.engine_address, stop);
  return d;
}

}  // namespace zelm::bootstrap
