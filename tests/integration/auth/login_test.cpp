// Sign-in over HTTP: the login with its full or pending token, the current user, and the password
// change that ends every earlier token generation.
#include <gtest/gtest.h>
#include <thread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "auth/guards.hpp"
#include "auth/handlers.hpp"
#include "auth/jwt.hpp"
#include "core/password.hpp"
#include "support/database.hpp"
#include "support/held_checks.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

namespace quorindale::test {
namespace auth_login_test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A fixed id lets add_dave, column and the admin routes address the same row without first looking
// it up.
constexpr const char* kUserId = "20000000-0000-4000-8000-000000000002";
// The apostrophe makes this unfit for pasting into SQL or a shell command. It goes into the
// database as a hash and over HTTP through the JSON serializer, which need no quoting by hand.
constexpr const char* kPassword = "dave's long password";

// Collects the command's standard output until fread returns 0. The exit status is dropped, so a
// caller judges by the text alone. A shell that cannot be started yields "popen failed", which
// then fails the caller's comparison.
std::string run_command(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// Another client: a second loopback address to connect from.
constexpr const char* kOtherAddress = "127.0.0.2";

// The headers are taken by value so that Content-Type can be appended to the caller's own, such as
// a bearer token. An empty source leaves the local address to the system; otherwise the connection
// is made from that address, which lets a test act as a second client.
HttpReply post_json(std::uint16_t port, const std::string& target, const std::string& body, Headers headers = {},
                    const std::string& source = {}) {
  headers.emplace_back("Content-Type", "application/json");
  HttpCall call{"POST", target, std::move(headers), body};
  return source.empty() ? http_request(port, call) : http_request_from(source, port, call);
}

// Returns the reply whatever its status, so refusals can be examined too. The serializer escapes
// quotes, control characters and NUL, which lets tests send such names unchanged.
HttpReply login(std::uint16_t port, const std::string& username, const std::string& password,
                const std::string& source = {}) {
  boost::json::object body{{"username", username}, {"password", password}};
  return post_json(port, "/api/v1/auth/login", boost::json::serialize(body), {}, source);
}

Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// Parsing throws on a body that is not JSON, and at() throws when the token is missing. Plain-text
// refusals therefore cannot pass as a token; check the status first for a readable failure.
std::string token_of(const HttpReply& reply) {
  return std::string(boost::json::parse(reply.body).as_object().at("token").as_string());
}

std::string change_body(const std::string& current, const std::string& next) {
  boost::json::object body{{"current_password", current}, {"new_password", next}};
  return boost::json::serialize(body);
}

// boost::json::object keeps insertion order, so comparing this list with an expected one checks
// the order of the fields on the wire as well as their names.
std::vector<std::string> keys_of(const boost::json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

// A second user, "dave", with a real password hash.
void add_dave(const std::string& url) {
  // Hashing is slow by design, so the static computes it once per process and later calls reuse
  // it. Tests need a hash the server can really verify, not a placeholder.
  static const std::string hash = password::hash_password(kPassword).value();
  sql(url, std::string("INSERT INTO users (id, username, email, password_hash, must_reset_password, token_version) "
                       "VALUES ('") +
               kUserId + "', 'dave', 'dave@example.test', '" + hash + "', false, 0)");
}

// The cast to text lets booleans, numbers and timestamps be compared as strings, for example
// "false" or "1". SQL NULL comes back as "NULL", and dave's row must exist because the first
// result is read unconditionally.
std::string column(const std::string& url, const std::string& col) {
  return sql(url, "SELECT " + col + "::text FROM users WHERE id = '" + kUserId + "'").at(0).value_or("NULL");
}

// Matches a substring of a line, so an expected text may stop before a variable tail, as "has
// invalid password hash: " does.
bool contains_line(const std::vector<std::string>& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
}

// Checks the token from outside the server's own code: a Python script verifies the signature and
// prints the claims, and the whole output is compared as one text.
TEST(Login, FirstAdministratorGetsAFullTokenThatAnIndependentLibraryVerifies) {
  auto server = TestServer::start();
  auto reply = login(server->port(), kTestAdminUsername, kTestAdminPassword);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("content-type").value_or(""), "application/json");
  auto body = boost::json::parse(reply.body).as_object();
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"token", "expires_at", "must_reset_password", "user"}));
  auto user = body.at("user").as_object();
  EXPECT_EQ(keys_of(user), (std::vector<std::string>{"id", "username", "email", "display_name", "is_global_admin",
                                                     "must_reset_password", "memberships"}));
  EXPECT_EQ(user.at("username").as_string(), "admin");
  EXPECT_TRUE(user.at("is_global_admin").as_bool());
  EXPECT_TRUE(user.at("memberships").as_array().empty());
  // The text form of a UUID has 32 hex digits and 4 hyphens, hence 36.
  EXPECT_EQ(user.at("id").as_string().size(), 36u);

  const std::string token(body.at("token").as_string());
  const std::string expires_at(body.at("expires_at").as_string());
  EXPECT_TRUE(expires_at.ends_with("+00:00")) << expires_at;

  // The script is passed inside single quotes on the shell command line, so it must hold no single
  // quote itself. Token, secret and expiry come in as arguments. The last step decodes under a
  // changed secret, to show that the signature is really checked.
  const std::string script =
      "import jwt, json, sys, datetime\n"
      "tok, secret, expires_at = sys.argv[1], sys.argv[2], sys.argv[3]\n"
      "print(jwt.get_unverified_header(tok))\n"
      "c = jwt.decode(tok, secret, algorithms=[\"HS256\"])\n"
      "print(json.dumps(list(c.keys())))\n"
      "print(c[\"username\"], c[\"is_global_admin\"], c[\"token_version\"], c[\"exp\"] - c[\"iat\"], c[\"requires_2fa\"])\n"
      "print(int(datetime.datetime.fromisoformat(expires_at).timestamp()) == c[\"exp\"])\n"
      "try:\n"
      "    jwt.decode(tok, secret + \"x\", algorithms=[\"HS256\"])\n"
      "    print(\"accepted under another secret\")\n"
      "except jwt.InvalidSignatureError:\n"
      "    print(\"refused under another secret\")\n";
  // Redirecting standard error into the output puts a Python traceback, such as one for a missing
  // module, into the failure message instead of losing it.
  std::string out = run_command("/usr/bin/python3 -c '" + script + "' '" + token + "' '" + kTestJwtSecret + "' '" +
                                expires_at + "' 2>&1");
  // The claim list is in payload order. 86400 is exp minus iat in seconds, a full token's 24
  // hours. The first "True" line says that expires_at in the reply and exp in the token name the
  // same second.
  EXPECT_EQ(out,
            "{'typ': 'JWT', 'alg': 'HS256'}\n"
            "[\"sub\", \"username\", \"is_global_admin\", \"token_version\", \"exp\", \"iat\", \"requires_2fa\", \"jti\"]\n"
            "admin True 1 86400 False\n"
            "True\n"
            "refused under another secret\n");

  // The token opens the user routes, and the login time is recorded.
  auto me = http_get(server->port(), "/api/v1/auth/me", bearer(token));
  ASSERT_EQ(me.status, 200) << me.body;
  // The user in the login reply and the one from the current-user route must agree in content.
  // Object equality in Boost.JSON ignores field order, which was checked above for the login
  // reply.
  EXPECT_EQ(boost::json::parse(me.body).as_object(), user);
  EXPECT_NE(sql(server->database_url(), "SELECT last_login_at FROM users WHERE username = 'admin'").at(0),
            std::nullopt);
}

// Drives one table of names and passwords through login and checks two sides: what the client
// sees, and what the log says about the cause.
TEST(Login, RefusalsLookAlikeToTheClientAndDifferInTheLog) {
  auto server = TestServer::start();
  const auto url = server->database_url();
  const auto port = server->port();
  add_dave(url);
  // This user's stored value is not a hash string at all. That is a fault of the server's data, so
  // the table expects 500 here and not a 401.
  sql(url, "INSERT INTO users (id, username, password_hash) VALUES (gen_random_uuid(), 'broken', 'plain-text')");
  // Well formed, but of an algorithm other than argon2. It is expected to count as a password that
  // does not match, unlike the malformed value above.
  sql(url, "INSERT INTO users (id, username, password_hash) VALUES (gen_random_uuid(), 'legacy', "
           "'$pbkdf2-sha256$i=1000$c2FsdA$aGFzaA')");
  // The hash fits kPassword, so the refusal of this user can come from is_active alone and not
  // from a wrong password.
  sql(url, "INSERT INTO users (id, username, password_hash, is_active) VALUES (gen_random_uuid(), 'gone', '" +
               password::hash_password(kPassword).value() + "', false)");

  ScopedLogCapture log("quorindale_server::api::jwt_auth");
  struct Case {
    const char* name;
    std::string username, password;
    int status;
    std::string body;
    std::string log_line;
  };
  // Login trims and lowercases a name before looking it up: "  DAVE " finds dave, and white space
  // alone becomes the empty name in the log. The explicit length in the NUL case is needed because
  // a plain literal would end at "da".
  const std::vector<Case> cases = {
      {"unknown name", "nobody", kPassword, 401, "Invalid credentials", "Login failed: unknown username 'nobody'"},
      {"wrong password", "dave", "wrong", 401, "Invalid credentials", "Login failed: bad password for 'dave'"},
      {"password with a trailing space", "dave", std::string(kPassword) + " ", 401, "Invalid credentials",
       "Login failed: bad password for 'dave'"},
      {"inactive with the right password", "gone", kPassword, 401, "Invalid credentials",
       "Login failed: user 'gone' is disabled"},
      {"white space only", " \t ", kPassword, 401, "Invalid credentials", "Login failed: unknown username ''"},
      {"stored hash is no PHC string", "broken", "anything", 500, "Server configuration error",
       "User 'broken' has invalid password hash: "},
      {"hash of another algorithm", "legacy", "anything", 401, "Invalid credentials",
       "Login failed: bad password for 'legacy'"},
      {"name with spaces and capitals", "  DAVE ", kPassword, 200, "", "User 'dave' logged in"},
      // No stored name can hold NUL: an unknown user, not a database failure.
      {"name holding NUL", std::string("da\0ve", 5), kPassword, 401, "Invalid credentials",
       "Login failed: unknown username 'da\\u{0}ve'"},
      // Control characters of a name are escaped, so it cannot forge a line or colour the terminal.
      {"name with a line feed and an escape sequence", "x\nINFO forged\x1b[31m", kPassword, 401,
       "Invalid credentials", "Login failed: unknown username 'x\\ninfo forged\\u{1b}[31m'"},
  };
  for (const auto& c : cases) {
    // Without this a line left by an earlier case, such as the repeated bad password for dave,
    // could satisfy a later one.
    log->clear();
    auto reply = login(port, c.username, c.password);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    // A successful reply holds a fresh token and expiry, so its body has no fixed text to compare.
    if (c.status != 200) EXPECT_EQ(reply.body, c.body) << c.name;
    EXPECT_TRUE(contains_line(log->messages(), c.log_line)) << c.name;
    for (const auto& line : log->messages()) {
      // The length 3 makes the NUL part of the searched set; without it the string would end after
      // the escape character.
      EXPECT_EQ(line.find_first_of(std::string("\n\x1b\0", 3)), std::string::npos) << line;
      // Neither the password nor a stored hash may appear in a log line, whatever the outcome. The
      // case with a trailing space is covered too, since it contains kPassword.
      EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
      EXPECT_EQ(line.find("$argon2"), std::string::npos) << line;
    }
  }

  // The body reader's rejections come before anything else.
  auto missing = post_json(port, "/api/v1/auth/login", R"({"username":"dave"})");
  EXPECT_EQ(missing.status, 422);
  EXPECT_TRUE(missing.body.starts_with("Failed to deserialize the JSON body into the target type: missing field "
                                       "`password`"))
      << missing.body;
  // Broken JSON gives 400, while valid JSON lacking a field gave 422 above.
  EXPECT_EQ(post_json(port, "/api/v1/auth/login", R"({"username":)").status, 400);
  // The body is valid JSON, so the 415 is owed to the content type alone.
  auto text = http_request(port, HttpCall{"POST", "/api/v1/auth/login", {{"Content-Type", "text/plain"}}, "{}"});
  EXPECT_EQ(text.status, 415);
}

// Unknown and disabled names cost what a real name's wrong password costs: with every place of the
// process's password checks taken, their logins wait for a place as the administrator's does, and
// each is answered 401 once the places are free.
TEST(Login, UnknownAndDisabledNamesWaitForTheirCheckAsRealNamesDo) {
  auto server = TestServer::start();
  const auto url = server->database_url();
  sql(url, "INSERT INTO users (id, username, password_hash, is_active) VALUES (gen_random_uuid(), 'gone', '" +
               password::hash_password(kPassword).value() + "', false)");
  auto& sem = password::hashing_places();
  // From here until release() the password checks have no free place, so a login that needs one
  // has to queue.
  HeldPasswordChecks hold;
  const std::vector<std::string> names = {"nobody-at-all", "gone", kTestAdminUsername};
  // Sized before the threads start, so each thread writes an element of its own and the vector
  // never reallocates under them. No lock is needed.
  std::vector<std::optional<HttpReply>> replies(names.size());
  std::atomic<int> answered{0};
  std::vector<std::thread> logins;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The index is captured by value because the loop goes on changing i while the thread runs.
    // The rest is captured by reference, which holds because the threads are joined within this
    // scope.
    logins.emplace_back([&, i] {
      replies[i] = login(server->port(), names[i], "not the password");
      ++answered;
    });
  }
  while (sem.waiting() < names.size()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // All three are queued by now. The pause gives a login that could answer without a place the
  // time to do so, which the zero below would expose.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(answered.load(), 0);
  hold.release();
  // Joining also makes the threads' writes to replies visible here, so it has to come before the
  // loop that reads them.
  for (auto& t : logins) t.join();
  for (std::size_t i = 0; i < names.size(); ++i) {
    ASSERT_TRUE(replies[i].has_value()) << names[i];
    EXPECT_EQ(replies[i]->status, 401) << names[i];
    EXPECT_NE(replies[i]->body.find("Invalid credentials"), std::string::npos) << names[i];
  }
}

// Failures are counted per pair of name and address. Dave's success from the second address does
// not lift the refusal at the first, as the 429 after it shows.
TEST(Login, FailedPasswordsAreRefusedPerNameAndAddressWhetherAnAccountHasItOrNot) {
  // The attempt windows run on a clock of their own that the test moves, from the start of a
  // minute: failures are kept by the minute, from 15 to 16 minutes.
  const Timestamp start = std::chrono::floor<std::chrono::minutes>(now_utc());
  // Atomic because the server reads it through the clock while the test changes it. It and start
  // are declared before the server, so they outlive the guards that refer to them.
  std::atomic<int> skipped{0};
  TestServerOptions options;
  // Replaces the login guards with ones driven by the test's clock, so that 16 minutes pass by an
  // assignment and not by waiting.
  options.adjust_state = [&](AppState& s) {
    s.login_guards = api::build_login_guards([&] { return start + std::chrono::seconds(skipped.load()); });
  };
  auto server = TestServer::start(test_config(), options);
  const auto port = server->port();
  add_dave(server->database_url());

  ScopedLogCapture log("quorindale_server::api::jwt_auth");
  for (const char* name : {"dave", "nobody"}) {
    for (int i = 0; i < 10; ++i) ASSERT_EQ(login(port, name, "wrong").status, 401) << name << " " << i;
    // The eleventh from that address is refused before any lookup or verification, the right
    // password as well, and alike whether the name is an account's or not.
    log->clear();
    // The right password is sent on purpose: a 429 here proves that the refusal does not depend on
    // the password.
    auto refused = login(port, name, kPassword);
    EXPECT_EQ(refused.status, 429) << name;
    EXPECT_EQ(refused.body, "Too many failed login attempts") << name;
    // The clock stands at second 0 of a minute, so the failures expire after the full 16 minutes:
    // 16 * 60 = 960 seconds.
    EXPECT_EQ(refused.header("Retry-After"), "960") << name;
    EXPECT_FALSE(contains_line(log->messages(), "Login failed")) << name;
    EXPECT_FALSE(contains_line(log->messages(), "logged in")) << name;
  }
  // Another address is judged on its own: the right password logs in, a wrong one is only wrong.
  EXPECT_EQ(login(port, "dave", kPassword, kOtherAddress).status, 200);
  EXPECT_EQ(login(port, "nobody", "wrong", kOtherAddress).status, 401);
  // The name counts as login looks it up; other accounts go on as before.
  EXPECT_EQ(login(port, "  DAVE", kPassword).status, 429);
  EXPECT_EQ(login(port, kTestAdminUsername, kTestAdminPassword).status, 200);

  // One second before the end, 960 - 959 = 1 is left to wait. At 960 the failures are gone and the
  // same login succeeds.
  skipped = 959;
  EXPECT_EQ(login(port, "dave", kPassword).header("Retry-After"), "1");
  skipped = 960;
  EXPECT_EQ(login(port, "dave", kPassword).status, 200);
  // A success clears the count of its address: ten more failures are judged before the next refusal.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(login(port, "dave", "wrong").status, 401) << i;
  EXPECT_EQ(login(port, "dave", "wrong").status, 429);
}

// Locks dave out three times and lifts the lock by a different action each time. Every login that
// succeeds in between also clears the count, so the next lock_out starts from zero.
TEST(Login, AResetAReactivationAndAPasswordChangeForgetTheFailures) {
  auto server = TestServer::start();
  const auto url = server->database_url();
  const auto port = server->port();
  add_dave(url);
  const std::string admin = server->admin_token();
  const std::string user = std::string("/api/v1/admin/users/") + kUserId;
  // Takes the password that is valid at that point, so its 429 shows a lock and not a wrong guess.
  // A fatal assertion in here leaves the lambda, not the test that calls it.
  const auto lock_out = [&](const std::string& password) {
    for (int i = 0; i < 10; ++i) ASSERT_EQ(login(port, "dave", "wrong").status, 401) << i;
    ASSERT_EQ(login(port, "dave", password).status, 429);
  };

  lock_out(kPassword);
  const std::string temporary = "a temporary password";
  auto reset = post_json(port, user + "/reset-password", R"({"new_temp_password":")" + temporary + "\"}",
                         bearer(admin));
  ASSERT_EQ(reset.status, 204) << reset.body;
  EXPECT_EQ(login(port, "dave", temporary).status, 200);

  lock_out(temporary);
  // Deactivates and then activates again; the order leaves the account usable for the login that
  // follows.
  for (const char* active : {"false", "true"}) {
    auto changed = http_request(port, HttpCall{"PUT", user, {{"Content-Type", "application/json"},
                                                             {"Authorization", "Bearer " + admin}},
                                               std::string(R"({"is_active":)") + active + "}"});
    ASSERT_EQ(changed.status, 200) << changed.body;
  }
  // The token of this login is kept because the password change below happens while dave is locked
  // out and could not log in for a new one.
  auto reactivated = login(port, "dave", temporary);
  ASSERT_EQ(reactivated.status, 200);

  lock_out(temporary);
  // The change is authorized by the token, so the lock on logins does not stand in its way.
  auto changed = post_json(port, "/api/v1/auth/change-password", change_body(temporary, "dave's own password"),
                           bearer(token_of(reactivated)));
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(login(port, "dave", "dave's own password").status, 200);
}

// Guesses sent in parallel must not slip past the count. Of 4 * 4 = 16 guesses, 10 may be judged
// and the other 6 must be refused.
TEST(Login, ConcurrentGuessesGetNoMoreVerdictsThanTheLimit) {
  auto server = TestServer::start();
  // Four clients at a time, the most an address may have in progress, each guessing four times.
  std::vector<std::future<std::vector<int>>> replies;
  for (int i = 0; i < 4; ++i) {
    // The async policy forces real threads. With the default policy the work may be put off until
    // get() and then run one client after the other.
    replies.push_back(std::async(std::launch::async, [&] {
      std::vector<int> mine;
      for (int g = 0; g < 4; ++g) mine.push_back(login(server->port(), "eve", "guess").status);
      return mine;
    }));
  }
  std::vector<int> statuses;
  for (auto& r : replies) {
    for (int status : r.get()) statuses.push_back(status);
  }
  // The two counts add up to 16, so no guess may end in any other status.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 10);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), 6);
}

TEST(Login, SecondFactorGivesAPendingTokenAndTheLoginTimeIsRecorded) {
  auto server = TestServer::start();
  const auto url = server->database_url();
  add_dave(url);
  // Held back as text because it is the setup step of the second case, not of the whole test.
  const std::string passkey = std::string("INSERT INTO user_passkeys (id, user_id, credential_id, public_key_der, "
                                          "counter, label, created_at) VALUES (gen_random_uuid(), '") +
                              kUserId + "', 'cred', '\\x7b7d', 0, 'key', now())";
  struct Case {
    const char* name;
    std::vector<std::string> setup;
    std::vector<std::string> methods;
  };
  // The setups build on each other in the same database: the first turns TOTP on, the second adds
  // a passkey beside it, and the third turns TOTP off and leaves the passkey. Changing the order
  // changes the expected methods.
  const std::vector<Case> cases = {
      {"TOTP", {std::string("UPDATE users SET totp_enabled = true WHERE id = '") + kUserId + "'"},
       {"totp", "recovery_code"}},
      {"TOTP and passkey", {passkey}, {"totp", "passkey", "recovery_code"}},
      {"passkey only", {std::string("UPDATE users SET totp_enabled = false WHERE id = '") + kUserId + "'"},
       {"passkey", "recovery_code"}},
  };
  for (const auto& c : cases) {
    for (const auto& s : c.setup) sql(url, s);
    auto reply = login(server->port(), "dave", kPassword);
    ASSERT_EQ(reply.status, 200) << c.name << ": " << reply.body;
    auto body = boost::json::parse(reply.body).as_object();
    EXPECT_EQ(keys_of(body), (std::vector<std::string>{"token", "expires_at", "must_reset_password", "requires_2fa",
                                                       "two_factor_methods", "user"}))
        << c.name;
    EXPECT_TRUE(body.at("requires_2fa").as_bool());
    std::vector<std::string> methods;
    for (const auto& m : body.at("two_factor_methods").as_array()) methods.emplace_back(m.as_string());
    EXPECT_EQ(methods, c.methods) << c.name;

    const std::string token(body.at("token").as_string());
    auto claims = api::decode_jwt_claims(token, kTestJwtSecret);
    ASSERT_TRUE(claims) << claims.error().description;
    EXPECT_TRUE(claims->requires_2fa);
    // A pending token lasts 300 seconds, against 86400 for a full one.
    EXPECT_EQ(claims->exp - claims->iat, 300);
    EXPECT_EQ(claims->sub, kUserId);
    // A pending token opens no user route; the login time is written with the password.
    EXPECT_EQ(http_get(server->port(), "/api/v1/auth/me", bearer(token)).status, 403) << c.name;
    EXPECT_NE(column(url, "last_login_at"), "NULL") << c.name;
    // Equal values mean that the login wrote both columns with one timestamp.
    EXPECT_EQ(column(url, "last_login_at"), column(url, "updated_at")) << c.name;
    // Cleared so that the check in the next case cannot pass on the time this login left behind.
    sql(url, std::string("UPDATE users SET last_login_at = NULL WHERE id = '") + kUserId + "'");
  }
}

// The current-user request first fills the cache with an empty membership list. The second login
// must still report the membership that was added afterwards.
TEST(Login, MembershipsComeFromTheDatabaseNotTheCache) {
  auto server = TestServer::start();
  const auto url = server->database_url();
  add_dave(url);
  auto first = login(server->port(), "dave", kPassword);
  ASSERT_EQ(first.status, 200);
  const std::string token(boost::json::parse(first.body).as_object().at("token").as_string());
  ASSERT_EQ(http_get(server->port(), "/api/v1/auth/me", bearer(token)).status, 200);  // caches no memberships

  // These rows are written straight to the database, so no server route runs that could refresh
  // the cache.
  sql(url, "INSERT INTO organizations (id, name) VALUES ('a0000000-0000-4000-8000-000000000009', 'org')");
  sql(url, std::string("INSERT INTO user_organization_memberships (id, user_id, organization_id, role) VALUES "
                       "('30000000-0000-4000-8000-000000000009', '") +
               kUserId + "', 'a0000000-0000-4000-8000-000000000009', 'admin')");
  sql(url, "INSERT INTO user_resource_scopes (id, membership_id, scope_type, resource_id) VALUES (gen_random_uuid(), "
           "'30000000-0000-4000-8000-000000000009', 'server', '50000000-0000-4000-8000-000000000009')");
  auto second = login(server->port(), "dave", kPassword);
  ASSERT_EQ(second.status, 200);
  auto memberships = boost::json::parse(second.body).as_object().at("user").as_object().at("memberships");
  // Compared as serialized text, which fixes field order and nesting as well as the values.
  EXPECT_EQ(boost::json::serialize(memberships),
            R"([{"id":"30000000-0000-4000-8000-000000000009","organization_id":"a0000000-0000-4000-8000-000000000009",)"
            R"("role":"admin","scopes":[{"scope_type":"server","resource_id":"50000000-0000-4000-8000-000000000009"}]}])");
}

TEST(ChangePassword, RevokesEveryEarlierTokenAndClearsTheForcedReset) {
  auto server = TestServer::start();
  const auto url = server->database_url();
  const auto port = server->port();
  add_dave(url);
  // Set directly so that the successful change later has a flag to clear.
  sql(url, std::string("UPDATE users SET must_reset_password = true WHERE id = '") + kUserId + "'");
  auto logged_in = login(port, "dave", kPassword);
  ASSERT_EQ(logged_in.status, 200);
  EXPECT_TRUE(boost::json::parse(logged_in.body).as_object().at("must_reset_password").as_bool());
  const std::string old_token = token_of(logged_in);
  const std::string target = "/api/v1/auth/change-password";

  struct Refusal {
    const char* name;
    std::string current, next;
    int status;
    std::string body;
  };
  // In the first row the new password is acceptable, so only the current one can be at fault. The
  // last row would pass a check that counted bytes, 4 * 2 = 8, but has just four characters.
  const std::vector<Refusal> refusals = {
      {"wrong current password", "wrong", "a perfectly good one", 401, "Current password incorrect"},
      {"7 ASCII characters", kPassword, "1234567", 400, "New password must be at least 8 characters"},
      {"4 two-byte characters (8 bytes)", kPassword, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 400,
       "New password must be at least 8 characters"},
  };
  for (const auto& r : refusals) {
    auto reply = post_json(port, target, change_body(r.current, r.next), bearer(old_token));
    EXPECT_EQ(reply.status, r.status) << r.name;
    EXPECT_EQ(reply.body, r.body) << r.name;
  }
  EXPECT_EQ(column(url, "token_version"), "0") << "a refused change changes nothing";
  EXPECT_EQ(http_get(port, "/api/v1/auth/me", bearer(old_token)).status, 200);
  // This new password has exactly 8 characters and the current one is right, so the missing token
  // is the one reason left for the 401.
  EXPECT_EQ(post_json(port, target, change_body(kPassword, "12345678"), {}).status, 401) << "no credentials";

  // Eight two-byte characters are eight characters.
  const std::string next = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
  auto changed = post_json(port, target, change_body(kPassword, next), bearer(old_token));
  ASSERT_EQ(changed.status, 200) << changed.body;
  auto body = boost::json::parse(changed.body).as_object();
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"token", "expires_at", "must_reset_password", "user"}));
  EXPECT_FALSE(body.at("must_reset_password").as_bool());
  EXPECT_FALSE(body.at("user").as_object().at("must_reset_password").as_bool());
  EXPECT_EQ(body.at("user").as_object().at("email").as_string(), "dave@example.test");

  // The old token carries version 0 while the row now holds 1, so it is no longer accepted. The
  // token in the reply to the change belongs to the new generation and works.
  EXPECT_EQ(http_get(port, "/api/v1/auth/me", bearer(old_token)).status, 401);
  EXPECT_EQ(http_get(port, "/api/v1/auth/me", bearer(token_of(changed))).status, 200);
  EXPECT_EQ(column(url, "must_reset_password"), "false");
  EXPECT_EQ(column(url, "token_version"), "1");
  EXPECT_TRUE(column(url, "password_changed_at") != "NULL");
  EXPECT_EQ(column(url, "password_changed_at"), column(url, "updated_at"));
  // The prefix pins the algorithm and its cost: argon2id with 19456 KiB of memory, 2 passes and 1
  // lane.
  EXPECT_TRUE(column(url, "password_hash").starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
  EXPECT_EQ(login(port, "dave", kPassword).status, 401);
  EXPECT_EQ(login(port, "dave", next).status, 200);
}

// Two changes start from the same token and the same current password. Timing decides whether one
// or both succeed, so the checks hold for either outcome.
TEST(ChangePassword, ConcurrentChangesLeaveOneValidTokenGeneration) {
  auto server = TestServer::start();
  const auto port = server->port();
  add_dave(server->database_url());
  const std::string token = token_of(login(port, "dave", kPassword));
  // Takes the new password by value, so each asynchronous call works on its own copy.
  auto change = [&](std::string next) {
    return post_json(port, "/api/v1/auth/change-password", change_body(kPassword, next), bearer(token));
  };
  auto a = std::async(std::launch::async, change, "first new password");
  auto b = std::async(std::launch::async, change, "second new password");
  std::vector<HttpReply> replies{a.get(), b.get()};
  int succeeded = 0, still_valid = 0;
  for (const auto& r : replies) {
    if (r.status != 200) continue;
    ++succeeded;
    // Checked after both changes have finished, so a token overtaken by the other change already
    // counts as revoked.
    if (http_get(port, "/api/v1/auth/me", bearer(token_of(r))).status == 200) ++still_valid;
  }
  ASSERT_GE(succeeded, 1);
  EXPECT_EQ(still_valid, 1) << "only the last change's token may open the API";
  // Each success raises the version by one from 0. If both succeed it ends at 2 and the token of
  // version 1 is dead; if one does, it ends at 1.
  EXPECT_EQ(column(server->database_url(), "token_version"), std::to_string(succeeded));
}

TEST(ChangePassword, LegacyKeyIsRefusedAndItsCurrentUserIsFixed) {
  auto config = test_config();
  config.server.admin_api_key = "legacy-admin-key-0123456789";
  auto server = TestServer::start(std::move(config));
  Headers key{{"X-API-Key", "legacy-admin-key-0123456789"}};
  // The new password has 7 characters, which would earn a 400 by itself. The 403 shows that the
  // refusal of the key takes precedence.
  auto reply = post_json(server->port(), "/api/v1/auth/change-password", change_body("x", "1234567"), key);
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, "Legacy API key cannot change its password");
  EXPECT_EQ(http_get(server->port(), "/api/v1/auth/me", key).status, 200);
}

TEST(CurrentUser, DeletedAfterAuthenticationIsUserNotFound) {
  // A row deleted between the layer's read and the handler's: the handler is called with the
  // context the layer would have built for a user that no longer has a row.
  auto server = TestServer::start();
  // The request is built by hand and given to the handler directly, because over HTTP the
  // authentication layer would refuse the missing user first.
  http::Request req;
  req.method = "GET";
  api::AuthContext ctx;
  // No row is inserted for this id, so the handler's own lookup finds nothing.
  ctx.user_id = *Uuid::parse("20000000-0000-4000-8000-0000000000ee");
  ctx.username = "ghost";
  req.extensions.insert(ctx);
  auto reply = server->run(api::get_current_user(req, server->state()));
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.body, "User not found");
}

TEST(Login, AHugeNameWritesABoundedLog) {
  auto server = TestServer::start();
  ScopedLogCapture log("quorindale_server::api::jwt_auth");
  // 1 << 20 is 1048576 bytes, the size the shortened log text must report.
  const std::string name(1 << 20, 'n');
  // Failures until the name's attempts are throttled: both paths log the name.
  int status = 0;
  // With ten failures allowed, the eleventh login should give 429. The bound of 20 ends the loop
  // if the throttle does not set in.
  for (int i = 0; i < 20 && status != 429; ++i) status = login(server->port(), name, "wrong").status;
  EXPECT_EQ(status, 429);
  std::size_t written = 0;
  for (const auto& line : log->messages()) written += line.size();
  // One line with the full name would take a mebibyte and break the 64 KiB limit at once, while
  // about a dozen shortened lines stay far below it.
  EXPECT_LT(written, 64u * 1024);
  EXPECT_TRUE(contains_line(log->messages(), "Login failed: unknown username '" + std::string(256, 'n') +
                                                 "... (1048576 bytes)'"));
  // The throttled path writes its own message, so its shortening of the name has to be checked
  // separately.
  EXPECT_TRUE(contains_line(log->messages(), "Login refused: too many failed attempts for '" +
                                                 std::string(256, 'n') + "... (1048576 bytes)'"));
}

}  // namespace auth_login_test
}  // namespace quorindale::test
