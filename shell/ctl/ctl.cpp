#include "shell/ctl/ctl.hpp"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <string>

#include "json/json.hpp"
#include "shell/http/url_file.hpp"

namespace zelm::shell::ctl {
namespace {

// The parts of "http://127.0.0.1:<port>/?token=<64 hex>".
struct Address {
  std::string origin;
  std::string token;
};

std::optional<Address> parse_address(std::string_view url) {
  constexpr std::string_view scheme = "http://127.0.0.1:";
  constexpr std::string_view query = "/?token=";
  if (!url.starts_with(scheme)) return std::nullopt;
  const std::size_t slash = url.find('/', scheme.size());
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view port = url.substr(scheme.size(), slash - scheme.size());
  unsigned value = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
    return std::nullopt;
  const std::string_view rest = url.substr(slash);
  if (!rest.starts_with(query)) return std::nullopt;
  const std::string_view token = rest.substr(query.size());
  if (token.size() != 64 || token.find_first_not_of("0123456789abcdef") != std::string_view::npos)
    return std::nullopt;
  return Address{std::string(url.substr(0, slash)), std::string(token)};
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  // A reply is never near this; a larger one is cut off and fails to parse.
  constexpr std::size_t cap = 256u << 20;
  if (body->size() + size * count > cap) return 0;
  body->append(data, size * count);
  return size * count;
}

void print_line(std::FILE* to, const std::string& text) { std::fprintf(to, "%s\n", text.c_str()); }

std::string dump(const json::Value& value) {
  return value.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

}  // namespace

int run_ctl(std::span<const std::filesystem::path> folders, std::string_view command,
            std::optional<std::string_view> args_json, std::FILE* out, std::FILE* err) {
  json::Value args = json::Value::object();
  if (args_json) {
    auto parsed = json::parse_strict(*args_json);
    if (!parsed || !parsed->is_object()) {
      print_line(err, "[zelm] ctl: the arguments must be one JSON object" +
                          (parsed ? std::string() : ": " + parsed.error().message));
      return exit_command_failed;
    }
    args = std::move(*parsed);
  }

  std::optional<std::string> url;
  std::filesystem::path url_path;
  for (const auto& folder : folders) {
    if (auto read = http::read_url_file(folder)) {
      url = std::move(*read);
      url_path = folder / http::url_file_name;
      break;
    }
  }
  if (!url) {
    print_line(err, "[zelm] ctl: no running headless instance (no " + std::string(http::url_file_name) +
                        " in " +
                        (folders.empty() ? std::string("the data folder") : folders.front().string()) + ")");
    return exit_no_instance;
  }
  const auto address = parse_address(*url);
  if (!address) {
    print_line(err, "[zelm] ctl: " + url_path.string() + " does not hold a control panel address");
    return exit_no_instance;
  }
  if (command == url_command) {
    print_line(out, *url);
    return exit_ok;
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    print_line(err, "[zelm] ctl: cannot start an HTTP client");
    return exit_no_instance;
  }
  const std::string endpoint = address->origin + "/api/invoke";
  const std::string body = dump(json::Value{{"command", std::string(command)}, {"args", std::move(args)}});
  const std::string bearer = "Authorization: Bearer " + address->token;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  headers.reset(curl_slist_append(headers.release(), bearer.c_str()));
  headers.reset(curl_slist_append(headers.release(), "Content-Type: application/json"));
  std::string reply;
  curl_easy_setopt(curl.get(), CURLOPT_URL, endpoint.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "ravilo-worker-ui ctl");
  const CURLcode code = curl_easy_perform(curl.get());
  if (code == CURLE_COULDNT_CONNECT || code == CURLE_OPERATION_TIMEDOUT) {
    print_line(err, "[zelm] ctl: no running instance answers at " + address->origin + " (" +
                        url_path.string() + " is left from one that ended)");
    return exit_no_instance;
  }
  if (code != CURLE_OK) {
    print_line(err, "[zelm] ctl: the call to " + address->origin + " failed: " + curl_easy_strerror(code));
    return exit_no_instance;
  }
  auto envelope = json::parse_strict(reply);
  if (!envelope || !envelope->is_object() || !(envelope->contains("ok") || envelope->contains("error"))) {
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    print_line(err, "[zelm] ctl: unexpected answer from " + address->origin + " (HTTP " +
                        std::to_string(status) + ")");
    return exit_command_failed;
  }
  if (envelope->contains("ok")) {
    print_line(out, dump((*envelope)["ok"]));
    return exit_ok;
  }
  const json::Value& error = (*envelope)["error"];
  print_line(err, error.is_string() ? error.get<std::string>() : dump(error));
  return exit_command_failed;
}

}  // namespace zelm::shell::ctl
