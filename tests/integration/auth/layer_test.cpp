// The request authentication layer of the user routes and the token check of the stream routes:
// which credentials open a user route, which are refused with which bare status, what is logged,
// and when a change of memberships reaches an authenticated request.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>
#include <optional>
#include <memory>

#include <boost/json.hpp>

#include "auth/jwt.hpp"
#include "auth/layer.hpp"
#include "core/crypto.hpp"
#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

namespace quorindale::test {
namespace auth_layer_test {

namespace asio = boost::asio;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The near-miss keys in the table of credentials are built from this one: one has the same length
// of 27 characters with a different last byte, the other has one byte appended. Change them
// together with it.
constexpr const char* kAdminKey = "legacy-admin-key-0123456789";
// The id of the one row that start_server inserts. The table of credentials also spells it out by
// hand, once in braces and once with another ending, so those strings must follow any change here.
constexpr const char* kUserId = "20000000-0000-4000-8000-000000000001";
constexpr const char* kOrg = "a0000000-0000-4000-8000-000000000001";

// Unix time in whole seconds, the unit of the exp and iat claims in the hand-made tokens.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string b64(std::string_view text) { return crypto::base64url_encode(crypto::as_bytes(text)); }

// A token assembled by hand: any header, any payload, signed with `secret` (empty: no signature).
std::string craft(std::string_view header, std::string_view payload, std::string_view secret) {
  // A JWT's signature covers the encoded header and payload joined by the dot, not the raw JSON,
  // so this string must be complete before it is signed.
  std::string message = b64(header) + "." + b64(payload);
  std::string signature;
  // An empty secret leaves the last part empty and the token ends in a dot ("header.payload."). It
  // does not mean signing with an empty key; the test without a usable auth section builds that
  // token itself.
  if (!secret.empty()) {
    signature = crypto::base64url_encode(crypto::hmac_sha256(crypto::as_bytes(secret), crypto::as_bytes(message)));
  }
  return message + "." + signature;
}

// The text of `sub` goes into the JSON unescaped and unchecked, which lets callers pass something
// that is no UUID but rules out quotes and backslashes. `exp` is an absolute time in Unix seconds,
// not a lifetime.
std::string claims_for(const char* sub, int token_version, std::int64_t exp, bool pending = false) {
  return std::string(R"({"sub":")") + sub + R"(","username":"carol","is_global_admin":false,"token_version":)" +
         std::to_string(token_version) + R"(,"exp":)" + std::to_string(exp) + R"(,"iat":)" +
         std::to_string(now_seconds()) + R"(,"requires_2fa":)" + (pending ? "true" : "false") + "}";
}

// The version has to equal that of the user's row to be accepted. The inserted row has 0, so the
// default passes and -1 stands for an outdated token.
api::TokenUser carol(int token_version = 0) {
  return api::TokenUser{*Uuid::parse(kUserId), "carol", false, token_version};
}

// A full token of carol issued `ago` seconds in the past with a lifetime of 0 hours: its exp is
// exactly `ago` seconds behind the current second.
std::string expired_by(std::int64_t ago) {
  // The instant is read once and the issuer's clock returns that same value at each call. With a
  // lifetime of 0 hours, expired_by(61) made at second 1000 has an exp of 939.
  auto at = now_utc() - std::chrono::seconds(ago);
  return api::issue_access_token(kTestJwtSecret, 0, carol(), [at] { return at; }).value().token;
}

std::string full_token(int token_version = 0) {
  return api::issue_access_token(kTestJwtSecret, 24, carol(token_version)).value().token;
}

std::string pending_token() { return api::issue_pending_token(kTestJwtSecret, carol()).value().token; }

// Each HTTP check of a credential goes through this route: its status shows whether the request
// was admitted, and its body shows which user the server took it for.
HttpReply me(std::uint16_t port, Headers headers) { return http_get(port, "/api/v1/auth/me", std::move(headers)); }

Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// The default key makes both kinds of credential usable. Passing an empty string configures a key
// that is present but blank, which is not the same as passing std::nullopt.
std::unique_ptr<TestServer> start_server(std::optional<std::string> admin_key = kAdminKey) {
  auto config = test_config();
  config.server.admin_api_key = std::move(admin_key);
  auto server = TestServer::start(std::move(config));
  // The hash 'x' is a mere filler, as the tests that start their server here use tokens or the key
  // and never log in with a password. Version 0 matches the tokens that carol() describes by
  // default.
  sql(server->database_url(), std::string("INSERT INTO users (id, username, password_hash, token_version) VALUES ('") +
                                  kUserId + "', 'carol', 'x', 0)");
  return server;
}

// Matches any part of a line, so a caller can give only the fixed beginning of a message whose end
// varies.
bool contains_line(const std::vector<std::string>& lines, std::string_view text) {
  for (const auto& l : lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(JwtAuthLayer, TableOfCredentialsAgainstAUserRoute) {
  auto server = start_server();
  const auto port = server->port();
  // Read once for the whole table: the hand-made tokens expire ten minutes later, so a slow run
  // does not turn a case about signatures or subjects into one about expiry.
  const std::int64_t now = now_seconds();
  const std::string header = R"({"typ":"JWT","alg":"HS256"})";

  struct Case {
    const char* name;
    Headers headers;
    int status;
  };
  // The tokens are all made here, before the first request, and age while the loop runs. The one
  // expired by 61 s only moves further past the 60 s leeway; the one expired by 30 s has about 30
  // s left in which it must be sent.
  const std::vector<Case> cases = {
      {"no header", {}, 401},
      {"scheme in lower case, no key", {{"Authorization", "bearer " + full_token()}}, 401},
      {"basic scheme", {{"Authorization", "Basic YWRtaW46YWRtaW4="}}, 401},
      {"Bearer and nothing", {{"Authorization", "Bearer "}}, 401},
      {"two spaces after Bearer", {{"Authorization", "Bearer  " + full_token()}}, 401},
      {"not a token", bearer("abc"), 401},
      {"signed with another secret", bearer(craft(header, claims_for(kUserId, 0, now + 600), "other-secret")), 401},
      {"alg none, no signature", bearer(craft(R"({"alg":"none"})", claims_for(kUserId, 0, now + 600), "")), 401},
      {"HS512 header", bearer(craft(R"({"typ":"JWT","alg":"HS512"})", claims_for(kUserId, 0, now + 600),
                                    kTestJwtSecret)),
       401},
      {"sub not a UUID", bearer(craft(header, claims_for("carol", 0, now + 600), kTestJwtSecret)), 401},
      {"unknown user", bearer(craft(header, claims_for("20000000-0000-4000-8000-0000000000ff", 0, now + 600),
                                    kTestJwtSecret)),
       401},
      {"expired 61 s ago (beyond the leeway)", bearer(expired_by(61)), 401},
      {"expired 30 s ago (inside the leeway)", bearer(expired_by(30)), 200},
      {"older token_version", bearer(full_token(-1)), 401},
      {"pending token", bearer(pending_token()), 403},
      {"valid token", bearer(full_token()), 200},
      {"sub in braces", bearer(craft(header, claims_for("{20000000-0000-4000-8000-000000000001}", 0,
                                                                      now + 600),
                                                  kTestJwtSecret)),
       200},
      {"legacy key", {{"X-API-Key", kAdminKey}}, 200},
      {"legacy key, last byte differs", {{"X-API-Key", "legacy-admin-key-012345678X"}}, 401},
      {"legacy key, one byte longer", {{"X-API-Key", std::string(kAdminKey) + "0"}}, 401},
      {"legacy key, empty", {{"X-API-Key", ""}}, 401},
      {"legacy key with lower-case bearer", {{"Authorization", "bearer x"}, {"X-API-Key", kAdminKey}}, 200},
      {"bad bearer with the right legacy key", {{"Authorization", "Bearer x"}, {"X-API-Key", kAdminKey}}, 401},
  };
  for (const auto& c : cases) {
    auto reply = me(port, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    // A refusal is a bare status, for the 403 of a pending token as well as for the 401s. The
    // reason goes to the log, not to the client.
    if (c.status != 200) EXPECT_EQ(reply.body, "") << c.name;
  }
  // The leeway's edge: a token whose exp is exactly 60 s behind is admitted. Only an answer that
  // came within the second the token was made shows it (on a slow machine, a sanitizer build on
  // two cores, the clock can pass a second before the server reads the token), so a try that
  // spans a second is made again.
  bool at_edge_seen = false;
  for (int attempt = 0; attempt < 20 && !at_edge_seen; ++attempt) {
    const auto second = [] { return std::chrono::floor<std::chrono::seconds>(now_utc()); };
    // Taken before the token is made, so that the comparison after the reply covers both the
    // making and the reading. A token made at second 1000 has an exp of 940: read at 1000 it is 60
    // s behind and admitted, read at 1001 it is 61 s behind and refused.
    const auto made = second();
    auto at_edge = me(port, bearer(expired_by(60)));
    // The try is discarded before its status is looked at, since a refusal after the second has
    // changed says nothing about the edge.
    if (second() != made) continue;
    at_edge_seen = true;
    EXPECT_EQ(at_edge.status, 200) << "expired 60 s ago (inside the leeway): " << at_edge.body;
  }
  // Without this check, twenty discarded tries would let the test pass with the edge never
  // examined.
  EXPECT_TRUE(at_edge_seen) << "no request was answered within the second its token was made";

  // A method the path lacks: the layer's refusal first, 405 only once authenticated.
  auto patch = http_request(port, HttpCall{"PATCH", "/api/v1/auth/me", {}, {}});
  EXPECT_EQ(patch.status, 401);
  patch = http_request(port, HttpCall{"PATCH", "/api/v1/auth/me", bearer(full_token()), {}});
  EXPECT_EQ(patch.status, 405);
  EXPECT_EQ(patch.header("allow").value_or(""), "GET,HEAD");

  // Inactive user: refused, also with a pending token.
  sql(server->database_url(), std::string("UPDATE users SET is_active = false WHERE id = '") + kUserId + "'");
  // The refusal is expected on the very next request, with no invalidation in between, unlike a
  // change of memberships, which waits for the cache.
  EXPECT_EQ(me(port, bearer(full_token())).status, 401);
  // 401 and not the 403 that the same kind of token gets in the table: the state of the user
  // counts before the pending second factor does.
  EXPECT_EQ(me(port, bearer(pending_token())).status, 401);
  EXPECT_EQ(me(port, bearer(full_token())).body, "");

  // A raised token_version (as a password change or reset does) revokes the earlier token.
  sql(server->database_url(),
      std::string("UPDATE users SET is_active = true, token_version = 1 WHERE id = '") + kUserId + "'");
  // The same UPDATE made the user active again, so only the version can cause this refusal. The
  // token with version 1 on the next line confirms it.
  EXPECT_EQ(me(port, bearer(full_token(0))).status, 401);
  EXPECT_EQ(me(port, bearer(full_token(1))).status, 200);

  // A deleted user's token no longer opens anything.
  sql(server->database_url(), std::string("DELETE FROM users WHERE id = '") + kUserId + "'");
  // This very kind of token was admitted just before the DELETE, which leaves the missing row as
  // the only reason for the 401.
  EXPECT_EQ(me(port, bearer(full_token(1))).status, 401);
}

TEST(JwtAuthLayer, ContextFollowsTheRowAndLegacyKeyIsTheFixedAdministrator) {
  auto server = start_server();
  // The token says administrator, the row does not: the row wins.
  auto token = api::issue_access_token(kTestJwtSecret, 24, api::TokenUser{*Uuid::parse(kUserId), "mallory", true, 0})
                   .value()
                   .token;
  auto reply = me(server->port(), bearer(token));
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto body = boost::json::parse(reply.body).as_object();
  // The token was issued for "mallory" as an administrator. Both the name and the flag must come
  // from the row found by the token's sub.
  EXPECT_EQ(body.at("username").as_string(), "carol");
  EXPECT_EQ(body.at("is_global_admin").as_bool(), false);

  // Opened only after the bearer request, so that what it captures belongs to the request with the
  // legacy key.
  ScopedLogCapture log("quorindale_server::api::jwt_auth");
  reply = me(server->port(), {{"X-API-Key", kAdminKey}});
  ASSERT_EQ(reply.status, 200);
  // Compared as a whole string, so the order of the fields, the all-zero id and the empty
  // memberships are fixed too. No row of the users table stands behind this identity.
  EXPECT_EQ(reply.body,
            R"({"id":"00000000-0000-0000-0000-000000000000","username":"__legacy_api_key__","email":null,)"
            R"("display_name":"Legacy API key","is_global_admin":true,"must_reset_password":false,"memberships":[]})");
  EXPECT_TRUE(contains_line(log->messages(), "Request authenticated via legacy X-API-Key \u2014 deprecated"));
}

TEST(JwtAuthLayer, LogsRefusalsWithoutTheTokenAndDatabaseFailuresAre500) {
  auto server = start_server();
  ScopedLogCapture log("quorindale_server::api::jwt_auth");
  // Correct in everything but its signing secret, so the signature is the only possible reason for
  // the refusal.
  const std::string wrong = craft(R"({"typ":"JWT","alg":"HS256"})", claims_for(kUserId, 0, now_seconds() + 600), "x");
  EXPECT_EQ(me(server->port(), bearer(wrong)).status, 401);
  // Signed with the right secret, because decoding has to succeed before the check of the sub is
  // reached and logged.
  const std::string not_uuid =
      craft(R"({"typ":"JWT","alg":"HS256"})", claims_for("nope", 0, now_seconds() + 600), kTestJwtSecret);
  EXPECT_EQ(me(server->port(), bearer(not_uuid)).status, 401);
  auto lines = log->messages();
  EXPECT_TRUE(contains_line(lines, "JWT decode failed: InvalidSignature"));
  EXPECT_TRUE(contains_line(lines, "JWT sub is not a valid UUID"));
  for (const auto& l : lines) {
    // The part after the last dot is the signature, which must not show up in any captured line.
    EXPECT_EQ(l.find(wrong.substr(wrong.rfind('.') + 1)), std::string::npos) << l;
    // The first 20 characters lie within the encoded header, which is 36 long and the same in both
    // tokens. Finding them would mean that the beginning of either token had been logged.
    EXPECT_EQ(l.find(not_uuid.substr(0, 20)), std::string::npos) << l;
  }

  // The users table out of reach: bearer requests get 500 with one ERROR event, the legacy key
  // still works because it needs no database.
  log->clear();
  // Renaming makes the server's query fail while the row survives, and the table can be put back
  // at the end of the test.
  sql(server->database_url(), "ALTER TABLE users RENAME TO users_away");
  auto reply = me(server->port(), bearer(full_token()));
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "");
  EXPECT_TRUE(contains_line(log->messages(), "DB error fetching user: "));
  EXPECT_EQ(me(server->port(), {{"X-API-Key", kAdminKey}}).status, 200);
  sql(server->database_url(), "ALTER TABLE users_away RENAME TO users");
}

TEST(JwtAuthLayer, WithoutUsableAuthSectionOnlyTheLegacyKeyCounts) {
  // Two configurations count as unusable, a missing section and a section with an empty secret,
  // and both must behave alike.
  for (bool empty_secret : {false, true}) {
    auto config = test_config();
    config.server.admin_api_key = kAdminKey;
    if (empty_secret) {
      config.auth->jwt_secret = "";
    } else {
      config.auth.reset();
    }
    auto server = TestServer::start(std::move(config), TestServerOptions{.bootstrap_admin = false});
    sql(server->database_url(), std::string("INSERT INTO users (id, username, password_hash, token_version) VALUES ('") +
                                    kUserId + "', 'carol', 'x', 0)");
    const char* name = empty_secret ? "empty jwt_secret" : "no [auth] section";
    // A token that the configured secret would accept, and one signed with the empty key.
    const std::string empty_signed =
        craft(R"({"typ":"JWT","alg":"HS256"})", claims_for(kUserId, 0, now_seconds() + 600), "");
    std::string empty_hmac = b64(R"({"typ":"JWT","alg":"HS256"})") + "." +
                             b64(claims_for(kUserId, 0, now_seconds() + 600));
    // Signs with a key of zero length, which craft() cannot do. The right-hand side is computed
    // before the append, so the signed message is still just header and payload.
    empty_hmac += "." + crypto::base64url_encode(crypto::hmac_sha256({}, crypto::as_bytes(empty_hmac)));
    EXPECT_EQ(me(server->port(), bearer(full_token())).status, 401) << name;
    EXPECT_EQ(me(server->port(), bearer(empty_signed)).status, 401) << name;
    EXPECT_EQ(me(server->port(), bearer(empty_hmac)).status, 401) << name;
    // The bearer header is ignored, not decisive: the key alongside it opens the route.
    EXPECT_EQ(me(server->port(), {{"Authorization", "Bearer " + full_token()}, {"X-API-Key", kAdminKey}}).status,
              200)
        << name;

    auto login = http_request(server->port(), HttpCall{"POST", "/api/v1/auth/login",
                                                       {{"Content-Type", "application/json"}},
                                                       R"({"username":"carol","password":"whatever"})"});
    // The login route reports the missing configuration with a text, whereas the layer ignores the
    // bearer header and answers a plain 401.
    EXPECT_EQ(login.status, 500) << name;
    EXPECT_EQ(login.body, "Authentication not configured") << name;

    AppState& state = server->state();
    // The stream check is called directly, without a route. Unlike the layer it answers 500 here,
    // with the same text as the login.
    auto refused = server->run(api::authenticate_query_token(state, full_token()));
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error().status, 500);
    EXPECT_EQ(refused.error().body, "Authentication not configured");
  }
}

TEST(JwtAuthLayer, EmptyAdminKeyAdmitsNothing) {
  // The configured key and the header sent below are both empty and would be equal in a plain
  // comparison, yet an empty key must count as no key at all. Bearer tokens keep working beside
  // it.
  auto server = start_server(std::string());
  EXPECT_EQ(me(server->port(), {{"X-API-Key", ""}}).status, 401);
  EXPECT_EQ(me(server->port(), {}).status, 401);
  EXPECT_EQ(me(server->port(), bearer(full_token())).status, 200);
}

TEST(JwtAuthLayer, MembershipChangesReachTheContextAfterInvalidation) {
  auto server = start_server();
  const std::string url = server->database_url();
  sql(url, std::string("INSERT INTO organizations (id, name) VALUES ('") + kOrg + "', 'org-a')");
  // Uses EXPECT because a function that returns a value cannot contain gtest's ASSERT macros. The
  // memberships are serialized again so that they can be compared as text.
  auto memberships_seen = [&] {
    auto reply = me(server->port(), bearer(full_token()));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return boost::json::serialize(boost::json::parse(reply.body).as_object().at("memberships"));
  };
  // This first request is needed to fill the cache. Without it the next one would load the new
  // membership from the database, and the stale answer could not be shown.
  EXPECT_EQ(memberships_seen(), "[]");  // loaded and cached

  sql(url, std::string("INSERT INTO user_organization_memberships (id, user_id, organization_id, role) VALUES "
                       "('30000000-0000-4000-8000-000000000001', '") +
               kUserId + "', '" + kOrg + "', 'editor')");
  EXPECT_EQ(memberships_seen(), "[]") << "a direct change waits for the cache entry to expire";

  // The cache and the user are parameters rather than captures, since a coroutine's frame keeps
  // its parameters but not the captures of the lambda it came from.
  auto invalidate = [](api::AuthCache& cache, Uuid user) -> asio::awaitable<int> {
    co_await api::invalidate_auth_context(cache, user);
    co_return 0;
  };
  // The membership was already in the database. Dropping the cached context is the only thing that
  // changes between the stale answer above and the full one below.
  server->run(invalidate(*server->state().auth_cache, *Uuid::parse(kUserId)));
  EXPECT_EQ(memberships_seen(), std::string(R"([{"id":"30000000-0000-4000-8000-000000000001","organization_id":")") +
                                    kOrg + R"(","role":"editor","scopes":[]}])");
}

TEST(StreamTokenCheck, RefusalsCarryTheirTexts) {
  auto server = start_server();
  AppState& state = server->state();
  // Runs the check to its end and hands back either the user's context or a refusal with a status
  // and a text. The argument is the bare token, as there is no header to take it from.
  auto check = [&](std::string token) { return server->run(api::authenticate_query_token(state, std::move(token))); };
  struct Case {
    const char* name;
    std::string token;
    int status;
    std::string text;
  };
  // Much the same failures as in the layer's table, but here the refusals carry a text, with the
  // decoder's error named after "Invalid token: ". The exceptions are a sub that is no UUID, which
  // gets the bare prefix, and a pending token, whose text is empty.
  const std::vector<Case> cases = {
      {"expired beyond the leeway", expired_by(61), 401, "Invalid token: ExpiredSignature"},
      {"wrong signature", craft(R"({"typ":"JWT","alg":"HS256"})", claims_for(kUserId, 0, now_seconds() + 60), "x"),
       401, "Invalid token: InvalidSignature"},
      {"no dots", "abc", 401, "Invalid token: InvalidToken"},
      {"sub not a UUID",
       craft(R"({"typ":"JWT","alg":"HS256"})", claims_for("nope", 0, now_seconds() + 60), kTestJwtSecret), 401,
       "Invalid token"},
      {"unknown user",
       craft(R"({"typ":"JWT","alg":"HS256"})", claims_for("20000000-0000-4000-8000-0000000000ff", 0,
                                                          now_seconds() + 60),
             kTestJwtSecret),
       401, "User not found"},
      {"older token_version", full_token(-1), 401, "Token revoked"},
      {"pending token", pending_token(), 403, ""},
  };
  for (const auto& c : cases) {
    auto r = check(c.token);
    // Stops the test here, because reading the error of a result that holds a value is undefined.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().status, c.status) << c.name;
    EXPECT_EQ(r.error().body, c.text) << c.name;
  }
  // "Bearer " is not removed here: the space makes the header part invalid base64.
  auto prefixed = check("Bearer " + full_token());
  ASSERT_FALSE(prefixed.has_value());
  // Only the beginning is compared, as the rest of the text is the decoder's own description of
  // the fault.
  EXPECT_TRUE(prefixed.error().body.starts_with("Invalid token: Base64 error: ")) << prefixed.error().body;

  auto ok = check(expired_by(60));
  ASSERT_TRUE(ok.has_value()) << ok.error().body;
  EXPECT_EQ(ok->user_id, *Uuid::parse(kUserId));
  EXPECT_EQ(ok->username, "carol");

  sql(server->database_url(), std::string("UPDATE users SET is_active = false WHERE id = '") + kUserId + "'");
  auto inactive = check(full_token());
  ASSERT_FALSE(inactive.has_value());
  // The token's version still matches the row, yet an inactive user gets the same text as an
  // outdated token, not one of its own.
  EXPECT_EQ(inactive.error().body, "Token revoked");
}

}  // namespace auth_layer_test
}  // namespace quorindale::test
