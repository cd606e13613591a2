/*
 * Reads the worker's GET /status body into SidecarStatus, writes the merged StatusView back out as
 * JSON for the panel, and decides on each poll whether to ask the worker at all. Parsing goes
 * through Fields, which prefixes each failure with the object's path, and take, whose && chain
 * stops at the first bad key and keeps its message. Writing uses Writer, which appends members in
 * call order, so the output keys follow the fixed documented order. view_of consults the worker
 * only when the supervisor is RUNNING with an endpoint; otherwise it builds the view from the
 * supervisor snapshot.
 */
#include "status/status.hpp"

#include <cstddef>
#include <utility>

#include "error/try.hpp"
#include "text/names.hpp"

namespace zelm::status {
namespace {

// Reads the fields of one JSON object, naming the object's place in the
// body in every failure ("wallet.recent[1]: missing key \"id\"").
class Fields {
 public:
  Fields(const json::Value& object, std::string where) : object_(object), where_(std::move(where)) {}

  std::expected<std::string, std::string> text(const char* key) const {
    auto v = get(key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_string()) return std::unexpected(wrong(key, "a string"));
    return (*v)->get<std::string>();
  }

  // A missing key and an explicit null both give an empty optional; only a present, non-null,
  // non-string value fails.
  std::expected<std::optional<std::string>, std::string> optional_text(const char* key) const {
    const auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return std::unexpected(wrong(key, "a string or null"));
    return it->get<std::string>();
  }

  std::expected<bool, std::string> boolean(const char* key) const {
    auto v = get(key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_boolean()) return std::unexpected(wrong(key, "a boolean"));
    return (*v)->get<bool>();
  }

  // Any value that json::as_u64 does not accept gets the width message.
  std::expected<std::uint64_t, std::string> u64(const char* key) const {
    auto v = ZELM_TRY(get(key));
    if (auto n = json::as_u64(*v)) return *n;
    return std::unexpected(wrong(key, "an unsigned 64-bit integer"));
  }

  std::expected<std::int64_t, std::string> i64(const char* key) const {
    auto v = ZELM_TRY(get(key));
    if (auto n = json::as_i64(*v)) return *n;
    return std::unexpected(wrong(key, "a signed 64-bit integer"));
  }

  // Returns a pointer into the object, valid while the parsed value lives; every required-key
  // reader comes through here for the missing-key message.
  std::expected<const json::Value*, std::string> get(const char* key) const {
    const auto it = object_.find(key);
    if (it == object_.end()) return std::unexpected(prefix() + "missing key \"" + key + "\"");
    return &*it;
  }

  [[nodiscard]] std::string wrong(const char* key, const char* what) const {
    return prefix() + "key \"" + key + "\" must be " + what;
  }

  [[nodiscard]] std::string child(const char* key) const { return where_.empty() ? key : where_ + "." + key; }

 private:
  // At the top level the path is empty, so messages read missing key "state" with no leading path
  // or colon.
  [[nodiscard]] std::string prefix() const { return where_.empty() ? std::string() : where_ + ": "; }

  const json::Value& object_;
  std::string where_;
};

// Moves a read field into place, or keeps its failure; chained with && so
// that reading stops at the first failure.
template <typename T, typename Target>
bool take(std::expected<T, std::string> field, Target& target, std::string& error) {
  if (!field) {
    error = std::move(field.error());
    return false;
  }
  target = std::move(*field);
  return true;
}

// where is the path used in messages, so a bad third event reads wallet.recent[2]: missing key
// "id".
std::expected<WalletEvent, std::string> read_event(const json::Value& v, const std::string& where) {
  if (!v.is_object()) return std::unexpected(where + " must be an object");
  const Fields f(v, where);
  WalletEvent e;
  std::string error;
  // Keys are read in this order, so a body missing both id and kind reports id.
  if (!(take(f.text("id"), e.id, error) && take(f.text("kind"), e.kind, error) &&
        take(f.i64("amountUnits"), e.amount_units, error) &&
        take(f.optional_text("jobId"), e.job_id, error) &&
        take(f.optional_text("modelKey"), e.model_key, error) &&
        take(f.text("createdAt"), e.created_at, error))) {
    return std::unexpected(error);
  }
  return e;
}

std::expected<WalletSnapshot, std::string> read_wallet(const json::Value& v) {
  const Fields f(v, "wallet");
  WalletSnapshot w;
  const json::Value* recent = nullptr;
  std::string error;
  if (!(take(f.text("currency"), w.currency, error) && take(f.boolean("spendable"), w.spendable, error) &&
        take(f.boolean("beta"), w.beta, error) && take(f.i64("balanceUnits"), w.balance_units, error) &&
        take(f.i64("todayEarnedUnits"), w.today_earned_units, error) &&
        take(f.i64("lifetimeEarnedUnits"), w.lifetime_earned_units, error) &&
        take(f.get("recent"), recent, error))) {
    return std::unexpected(error);
  }
  if (!recent->is_array()) return std::unexpected(f.wrong("recent", "an array"));
  for (std::size_t i = 0; i < recent->size(); ++i) {
    // Indexes in the path start at 0, so the first event is wallet.recent[0].
    auto event = ZELM_TRY(read_event((*recent)[i], "wallet.recent[" + std::to_string(i) + "]"));
    w.recent.push_back(std::move(event));
  }
  return w;
}

// Collects an object's members in the order they are put, each key once by
// construction: no search per key and no regrowth on the way.
class Writer {
 public:
  // The count passed is the most keys the object can take; optional keys left out simply leave
  // reserved space unused.
  explicit Writer(std::size_t members) { fields_.reserve(members); }
  template <typename V>
  void put(const char* key, V&& value) {
    fields_.emplace_back(key, std::forward<V>(value));
  }
  void put_optional(const char* key, const std::optional<std::string>& value) {
    // An absent value writes no key at all, rather than null.
    if (value) put(key, *value);
  }
  json::Ordered done() { return json::Ordered(std::move(fields_)); }

 private:
  json::Ordered::object_t fields_;
};

// The worker's own view plus the supervisor's restart count, moved out of a
// record that is not needed afterwards.
StatusView merged(SidecarStatus&& worker, std::uint32_t restarts) {
  StatusView v;
  // Assigning through the base reference moves all worker fields at once; restarts and last_error
  // keep their defaults, so a merged view never carries the supervisor's last error.
  static_cast<SidecarStatus&>(v) = std::move(worker);
  v.restarts = restarts;
  return v;
}

}  // namespace

StatusView StatusView::lifecycle(std::string state, std::uint32_t restarts,
                                 std::optional<std::string> last_error) {
  StatusView v;
  v.state = std::move(state);
  v.restarts = restarts;
  v.last_error = std::move(last_error);
  return v;
}

StatusView StatusView::down(std::uint32_t restarts, std::optional<std::string> last_error) {
  return lifecycle("DOWN", restarts, std::move(last_error));
}

StatusView StatusView::from_worker(const SidecarStatus& worker, std::uint32_t restarts) {
  // Copies the worker record first, because merged moves out of its argument.
  return merged(SidecarStatus(worker), restarts);
}

json::Ordered to_json(const WalletEvent& event) {
  Writer out(6);
  out.put("id", event.id);
  out.put("kind", event.kind);
  out.put("amountUnits", event.amount_units);
  out.put_optional("jobId", event.job_id);
  out.put_optional("modelKey", event.model_key);
  out.put("createdAt", event.created_at);
  return out.done();
}

json::Ordered to_json(const WalletSnapshot& wallet) {
  Writer out(7);
  out.put("currency", wallet.currency);
  out.put("spendable", wallet.spendable);
  out.put("beta", wallet.beta);
  out.put("balanceUnits", wallet.balance_units);
  out.put("todayEarnedUnits", wallet.today_earned_units);
  out.put("lifetimeEarnedUnits", wallet.lifetime_earned_units);
  json::Ordered::array_t recent;
  recent.reserve(wallet.recent.size());
  for (const auto& e : wallet.recent) recent.push_back(to_json(e));
  out.put("recent", json::Ordered(std::move(recent)));
  return out.done();
}

json::Ordered to_json(const StatusView& view) {
  // Nine slots: five keys are always written, and jobId, model, lastError and wallet only when
  // present.
  Writer out(9);
  out.put("state", view.state);
  out.put_optional("jobId", view.job_id);
  out.put_optional("model", view.model);
  out.put("jobsCompleted", view.jobs_completed);
  out.put("tokensProduced", view.tokens_produced);
  out.put("uptimeMs", view.uptime_ms);
  out.put("restarts", view.restarts);
  out.put_optional("lastError", view.last_error);
  if (view.wallet) out.put("wallet", to_json(*view.wallet));
  return out.done();
}

std::expected<SidecarStatus, std::string> parse_sidecar_status(std::string_view body) {
  auto parsed = json::parse_strict(body);
  // Syntax failures, including those the strict parser adds, come back as the parser's own
  // message.
  if (!parsed) return std::unexpected(parsed.error().message);
  const json::Value& v = *parsed;
  if (!v.is_object()) return std::unexpected(std::string("the status must be a JSON object"));
  const Fields f(v, "");
  SidecarStatus s;
  std::string error;
  if (!(take(f.text("state"), s.state, error) && take(f.optional_text("jobId"), s.job_id, error) &&
        take(f.optional_text("model"), s.model, error) &&
        take(f.u64("jobsCompleted"), s.jobs_completed, error) &&
        take(f.u64("tokensProduced"), s.tokens_produced, error) &&
        take(f.u64("uptimeMs"), s.uptime_ms, error))) {
    return std::unexpected(error);
  }
  // Only wallet may be missing or null, and either leaves s.wallet empty; extra unknown keys are
  // not rejected.
  if (const auto it = v.find("wallet"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return std::unexpected(f.wrong("wallet", "an object or null"));
    auto wallet = ZELM_TRY(read_wallet(*it));
    s.wallet = std::move(wallet);
  }
  return s;
}

std::string_view lifecycle_name(Lifecycle lifecycle) {
  static constexpr text::Named<Lifecycle> names[] = {{Lifecycle::starting, "STARTING"},
                                                     {Lifecycle::running, "RUNNING"},
                                                     {Lifecycle::paused, "PAUSED"},
                                                     {Lifecycle::down, "DOWN"},
                                                     {Lifecycle::error, "ERROR"}};
  return text::name_of(names, lifecycle);
}

http::Request status_request(std::uint16_t port, std::string_view token, http::Timeout timeout) {
  http::Request request = http::request_to("GET", "/status", port, token, timeout);
  request.chunked = true;
  return request;
}

std::expected<SidecarStatus, std::string> get_status(std::uint16_t port, std::string_view token,
                                                     http::Timeout timeout) {
  // Both refusals happen before any connection, and their texts end up in view_of's STARTING
  // message.
  if (port == 0) return std::unexpected(std::string("status port is not assigned yet"));
  if (token.empty()) return std::unexpected(std::string("status token is empty"));
  auto reply = http::exchange(status_request(port, token, timeout));
  if (!reply) return std::unexpected(http::describe_plainly(reply.error(), "status", port));
  // Any status other than the exact string 200 is a failure, and the body is then left unread.
  if (reply->status_code != "200")
    return std::unexpected("status endpoint answered HTTP " + reply->status_code);
  auto status = parse_sidecar_status(reply->body);
  if (!status) return std::unexpected("status JSON is invalid: " + status.error());
  return status;
}

StatusView view_of(const SupervisorSnapshot& s, const StatusFetch& fetch) {
  if (s.lifecycle == Lifecycle::running) {
    // RUNNING without a known port and token still shows as STARTING, with the supervisor's last
    // error.
    if (!s.endpoint) return StatusView::lifecycle("STARTING", s.restarts, s.last_error);
    // A non-empty fetch replaces the network call; the empty default std::function is false, so
    // the call falls back to get_status with status_timeout.
    auto worker = fetch ? fetch(s.endpoint->port, s.endpoint->token)
                        : get_status(s.endpoint->port, s.endpoint->token, status_timeout);
    if (!worker) {
      // An unreachable worker also shows as STARTING, and its failure replaces the supervisor's
      // last_error, for example: status endpoint unavailable: status endpoint answered HTTP 500.
      return StatusView::lifecycle("STARTING", s.restarts, "status endpoint unavailable: " + worker.error());
    }
    return merged(std::move(*worker), s.restarts);
  }
  // DOWN goes through StatusView::down, which gives the same view as lifecycle with the name DOWN.
  if (s.lifecycle == Lifecycle::down) return StatusView::down(s.restarts, s.last_error);
  // STARTING, PAUSED and ERROR show as they are.
  return StatusView::lifecycle(std::string(lifecycle_name(s.lifecycle)), s.restarts, s.last_error);
}

}  // namespace zelm::status
