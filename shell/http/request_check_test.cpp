// The headless server's request checks as one table: (Host, Origin,
// Content-Type, credential, route) to the decision.

#include "shell/http/request_check.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelm::shell::http {
namespace {

// Sixty-four characters; `other` has the same length and differs only in the last one, so a check
// that compared a prefix or stopped short would accept it.
const std::string token(64, 'a');
const std::string other = std::string(63, 'a') + "b";
// Must match the ":7420" written in the hosts and origin below, since served_host builds its
// suffix from this number.
constexpr std::uint16_t port = 7420;

// The cookie name is arbitrary: cookie_holds looks only at the value after each "=".
std::string cookie_of(const std::string& value) { return "zelm_session=" + value; }

}  // namespace

// Lets googletest print a failing Decision field by field; it sits in the namespace of Decision,
// not the anonymous one, so argument-dependent lookup finds it.
void PrintTo(const Decision& d, std::ostream* os) {
  *os << "{action " << static_cast<int>(d.action) << ", status " << d.status << ", \"" << d.reason << "\"}";
}

namespace {

// Each row starts from `call`, which passes every rule, or from `get`, and changes one or two
// fields, so the expected decision shows which rule that change trips.
TEST(RequestCheck, DecidesEveryRequestFromItsRouteAndHeaders) {
  const std::string bearer = "Bearer " + token;
  const std::string cookie = cookie_of(token);
  const std::string with_others = "theme=dark; " + cookie + "; lang=en";
  // Spaces around "=" and an unusual name: the value is trimmed and the name ignored.
  const std::string any_name = "a=1; s = " + token;
  const std::string origin = "http://127.0.0.1:7420";
  // The whole token followed by two more bytes: 66 long, so it is refused by the length check in
  // same_secret.
  const std::string extra = token + "00";
  // The views in the table point into these.
  const std::string lower_bearer = "bearer " + token;
  const std::string bearer_extra = "Bearer " + extra;
  const std::string bearer_other = "Bearer " + other;
  // 63 bytes, one short of the token.
  const std::string bearer_prefix = "Bearer " + token.substr(0, 63);
  const std::string basic = "Basic " + token;
  const std::string cookie_other = cookie_of(other);
  // Decisions compare all three fields, so a rejection must also carry the exact reason text; the
  // two accepting ones have an empty reason.
  const Decision invoke{Action::invoke, 200, {}};
  const Decision page{Action::serve_page, 200, {}};
  const Decision bad_host{Action::reject, 403, bad_host_text};
  const Decision bad_origin{Action::reject, 403, bad_origin_text};
  // 400, not 403: a repeated Host is checked before the host is matched, on a page as well as a
  // call.
  const Decision repeated_host{Action::reject, 400, repeated_host_text};
  const Decision no_credential{Action::reject, 401, no_credential_text};
  const Decision cookie_refused{Action::reject, 401, cookie_credential_text};
  const Decision not_json{Action::reject, 415, bad_content_type_text};
  const Decision bad_method{Action::reject, 405, bad_method_text};
  const Decision not_found{Action::reject, 404, not_found_text};

  // A call that passes every rule; each row changes what it names.
  const RequestView call{.method = "POST",
                         .path = invoke_path,
                         .host = "127.0.0.1:7420",
                         .origin = std::nullopt,
                         .content_type = "application/json",
                         .authorization = bearer};
  // No credential and no Origin: the page files need neither.
  const RequestView get{.method = "GET", .path = "/", .host = "127.0.0.1:7420"};
  // Takes the request by value, so every row gets its own copy and `call` and `get` stay
  // unchanged.
  auto with = [](RequestView r, auto change) {
    change(r);
    return r;
  };
  struct Case {
    const char* name;
    RequestView request;
    Decision expected;
  };
  const Case cases[] = {
      {"call with bearer", call, invoke},
      {"the token in a cookie is no credential",
       with(call,
            [&](auto& r) {
              // No Bearer, but cookie_holds finds the token, so the refusal names the cookie
              // rather than the missing token.
              r.authorization = std::nullopt;
              r.cookie = cookie;
            }),
       cookie_refused},
      {"the token in a cookie among others",
       with(call,
            [&](auto& r) {
              r.authorization = std::nullopt;
              // The token is in the middle pair; the pairs on either side have other values and
              // are compared too.
              r.cookie = with_others;
            }),
       cookie_refused},
      {"the token under any cookie name",
       with(call,
            [&](auto& r) {
              r.authorization = std::nullopt;
              r.cookie = any_name;
            }),
       cookie_refused},
      {"bearer beside a cookie", with(call, [&](auto& r) { r.cookie = cookie; }), invoke},
      {"a wrong bearer beside the token in a cookie",
       with(call,
            [&](auto& r) {
              // A Bearer that fails still leads to the cookie text, because has_bearer is false
              // and the cookie holds the token.
              r.authorization = bearer_other;
              r.cookie = cookie;
            }),
       cookie_refused},
      {"localhost host", with(call, [](auto& r) { r.host = "localhost:7420"; }), invoke},
      {"host names compare without case", with(call, [](auto& r) { r.host = "LocalHost:7420"; }), invoke},
      {"ipv6 loopback host", with(call, [](auto& r) { r.host = "[::1]:7420"; }), invoke},
      {"same origin", with(call, [&](auto& r) { r.origin = origin; }), invoke},
      {"json with charset", with(call, [](auto& r) { r.content_type = "application/json; charset=utf-8"; }),
       invoke},
      {"lower-case bearer scheme", with(call, [&](auto& r) { r.authorization = lower_bearer; }), invoke},
      {"rebinding host", with(call, [](auto& r) { r.host = "evil.example:7420"; }), bad_host},
      {"host without port", with(call, [](auto& r) { r.host = "127.0.0.1"; }), bad_host},
      {"host with another port", with(call, [](auto& r) { r.host = "127.0.0.1:7421"; }), bad_host},
      {"host with a suffix", with(call, [](auto& r) { r.host = "127.0.0.1.evil.example:7420"; }), bad_host},
      {"no host", with(call, [](auto& r) { r.host = std::nullopt; }), bad_host},
      {"two host headers", with(call, [](auto& r) { r.host_repeated = true; }), repeated_host},
      {"two host headers on a page", with(get, [](auto& r) { r.host_repeated = true; }), repeated_host},
      {"origin null", with(call, [](auto& r) { r.origin = "null"; }), bad_origin},
      {"cross-site origin", with(call, [](auto& r) { r.origin = "http://evil.example"; }), bad_origin},
      {"origin on another port", with(call, [](auto& r) { r.origin = "http://127.0.0.1:8080"; }), bad_origin},
      {"https origin", with(call, [](auto& r) { r.origin = "https://127.0.0.1:7420"; }), bad_origin},
      {"origin of another loopback name", with(call, [](auto& r) { r.origin = "http://localhost:7420"; }),
       bad_origin},
      {"origin with a path", with(call, [](auto& r) { r.origin = "http://127.0.0.1:7420/"; }), bad_origin},
      {"text/plain form post", with(call, [](auto& r) { r.content_type = "text/plain"; }), not_json},
      {"form encoded", with(call, [](auto& r) { r.content_type = "application/x-www-form-urlencoded"; }),
       not_json},
      {"json lookalike", with(call, [](auto& r) { r.content_type = "application/jsonp"; }), not_json},
      {"no content type", with(call, [](auto& r) { r.content_type = std::nullopt; }), not_json},
      {"right token with extra bytes", with(call, [&](auto& r) { r.authorization = bearer_extra; }),
       no_credential},
      {"wrong token of the right length", with(call, [&](auto& r) { r.authorization = bearer_other; }),
       no_credential},
      {"token prefix", with(call, [&](auto& r) { r.authorization = bearer_prefix; }), no_credential},
      {"token without scheme", with(call, [&](auto& r) { r.authorization = token; }), no_credential},
      {"basic scheme", with(call, [&](auto& r) { r.authorization = basic; }), no_credential},
      {"no credential", with(call, [](auto& r) { r.authorization = std::nullopt; }), no_credential},
      {"wrong cookie",
       with(call,
            [&](auto& r) {
              // A cookie with a wrong value gets the plain refusal, not the cookie one.
              r.authorization = std::nullopt;
              r.cookie = cookie_other;
            }),
       no_credential},
      {"credential checked before the route",
       with(call,
            [](auto& r) {
              // Without a token, /api/x is refused with 401, not 404: the credential is checked
              // before the path is compared with invoke_path.
              r.authorization = std::nullopt;
              r.path = "/api/x";
            }),
       no_credential},
      {"unknown API route", with(call, [](auto& r) { r.path = "/api/other"; }), not_found},
      {"GET of the API", with(call, [](auto& r) { r.method = "GET"; }), bad_method},
      {"page", get, page},
      {"asset", with(get, [](auto& r) { r.path = "/assets/index-ab12.js"; }), page},
      {"HEAD of the page", with(get, [](auto& r) { r.method = "HEAD"; }), page},
      {"page with a stray cookie", with(get, [&](auto& r) { r.cookie = cookie_other; }), page},
      {"page with a bearer", with(get, [&](auto& r) { r.authorization = bearer; }), page},
      {"missing file is looked up like any other", with(get, [](auto& r) { r.path = "/x"; }), page},
      {"page on a rebinding host", with(get, [](auto& r) { r.host = "evil.example:7420"; }), bad_host},
      {"page from another site", with(get, [](auto& r) { r.origin = "http://evil.example"; }), bad_origin},
      {"POST to a page", with(get, [](auto& r) { r.method = "POST"; }), bad_method},
  };
  // SCOPED_TRACE adds the row's name to any failure, and EXPECT_EQ lets the loop go on, so one run
  // reports every failing row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_request(c.request, token, port), c.expected);
  }
}

TEST(RequestCheck, FindsTheSecretInAnyCookieAndReadsTheBrotliPreference) {
  EXPECT_TRUE(cookie_holds("zelm_session=" + token, token));
  // Spaces around name, "=" and value are trimmed, and pairs after the match are still compared.
  EXPECT_TRUE(cookie_holds(" a=1 ;other = " + token + " ; b=2", token));
  EXPECT_FALSE(cookie_holds("zelm_session=" + other, token));
  // One byte longer than the token: same_secret refuses any difference in length.
  EXPECT_FALSE(cookie_holds("zelm_session=" + token + "0", token));
  EXPECT_FALSE(cookie_holds(token, token));  // a pair needs its "="
  // An empty header never enters the loop.
  EXPECT_FALSE(cookie_holds("", token));

  struct Case {
    const char* header;
    bool brotli;
  };
  // Only a weight made of zeros and dots refuses "br"; case is ignored, "brotli" is a different
  // coding, and "*" is not read as naming br.
  const Case cases[] = {
      {"gzip, deflate, br", true},  {"br", true},          {"BR;q=0.5", true}, {"br;q=0", false},
      {"br; q=0.000", false},       {"gzip", false},       {"", false},        {"brotli", false},
      {"gzip;q=1, br;q=0.1", true}, {"identity, *", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(accepts_brotli(c.header), c.brotli);
  }
}

// Any extra, missing or changed byte makes the comparison fail.
TEST(RequestCheck, SecretsMatchOnlyWhole) {
  EXPECT_TRUE(same_secret(token, token));
  EXPECT_FALSE(same_secret(other, token));
  EXPECT_FALSE(same_secret(token + "a", token));
  EXPECT_FALSE(same_secret(token.substr(1), token));
  // Equal empty texts do not match, since same_secret refuses an empty expected secret.
  EXPECT_FALSE(same_secret("", ""));
}

}  // namespace
}  // namespace zelm::shell::http
