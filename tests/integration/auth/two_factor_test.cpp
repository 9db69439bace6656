// TOTP and recovery codes end to end over HTTP, with codes made by an independent generator
// (oathtool) and the QR code read back by an independent decoder (zbarimg): enrolment, the
// completion of a login by a code or a recovery code, the refusals that guard it, status, disable
// and regeneration.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "auth/guards.hpp"
#include "auth/jwt.hpp"
#include "core/crypto.hpp"
#include "support/accounts.hpp"
#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/time_scale.hpp"
#include "support/process.hpp"
#include "support/test_server.hpp"

namespace quorindale::test {
namespace auth_two_factor_test {

// What a program writes to standard output, without the final line break.
std::string program_output(std::vector<std::string> argv) {
  ChildProcess child(std::move(argv));
  EXPECT_EQ(child.wait(std::chrono::seconds(30)), 0) << child.err();
  std::string out = child.out();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The code of the step that holds `at` (Unix seconds), from oathtool.
std::string oath_code(const std::string& secret, std::int64_t at) {
  auto code = program_output({"/usr/bin/oathtool", "--totp", "-b", "-N", "@" + std::to_string(at), secret});
  EXPECT_EQ(code.size(), 6u) << "oathtool: " << code;
  return code;
}

boost::json::value parse(const HttpReply& r) { return boost::json::parse(r.body); }

class TwoFactor : public ::testing::Test {
 protected:
  void SetUp() override {
    // The attempt windows run on a clock of their own that stands still unless a test moves it.
    TestServerOptions options;
    options.adjust_state = [this](AppState& s) {
      s.login_guards = api::build_login_guards([this] { return start + std::chrono::seconds(skipped.load()); });
    };
    server = TestServer::start(test_config(), options);
    url = server->database_url();
    user_id = add_user(url, "tina");
    token = server->token_for("tina");
  }
  HttpReply call(const std::string& method, const std::string& target, const std::string& body = {}) {
    return api_call(server->port(), method, target, token, body);
  }
  // A password login that owes its second factor: the pending token.
  std::string pending_login() { return test::pending_login(server->port(), "tina"); }
  HttpReply verify(const std::string& pending, const std::string& method, const std::string& code) {
    return api_call(server->port(), "POST", "/api/v1/auth/2fa/verify", pending,
                    R"({"method":")" + method + R"(","code":")" + code + "\"}");
  }
  // TOTP set up and confirmed with the code of `at`: the secret and the recovery codes.
  std::pair<std::string, std::vector<std::string>> enable_totp(std::int64_t at) {
    const std::string secret = setup_secret();
    auto confirmed = call("POST", "/api/v1/auth/totp/confirm", R"({"code":")" + oath_code(secret, at) + "\"}");
    EXPECT_EQ(confirmed.status, 200) << confirmed.body;
    std::vector<std::string> codes;
    const auto answer = parse(confirmed);
    for (const auto& c : answer.at("codes").as_array()) codes.emplace_back(c.as_string());
    if (codes.size() != 8) throw std::runtime_error("no recovery codes: " + confirmed.body);
    return {secret, codes};
  }
  std::string setup_secret() {
    auto r = call("POST", "/api/v1/auth/totp/setup");
    EXPECT_EQ(r.status, 200) << r.body;
    return std::string(parse(r).at("secret").as_string());
  }

  const Timestamp start = now_utc();
  std::atomic<int> skipped{0};
  std::unique_ptr<TestServer> server;
  std::string url, user_id, token;
};

TEST_F(TwoFactor, EnrolmentQrCodeAndConfirmation) {
  EXPECT_EQ(call("GET", "/api/v1/auth/2fa/status").body,
            R"({"totp_enabled":false,"passkey_count":0,"recovery_codes_remaining":0})");
  EXPECT_EQ(call("POST", "/api/v1/auth/totp/confirm", R"({"code":"123456"})").body, "Call /totp/setup first");
  EXPECT_EQ(call("POST", "/api/v1/auth/totp/confirm", R"({"cod":"123456"})").status, 422);

  auto setup = call("POST", "/api/v1/auth/totp/setup");
  ASSERT_EQ(setup.status, 200) << setup.body;
  auto body = parse(setup).as_object();
  const std::string first(body.at("secret").as_string());
  EXPECT_TRUE(std::regex_match(first, std::regex("[A-Z2-7]{32}")));
  EXPECT_EQ(sql(url, "SELECT left(totp_secret, 7) || totp_enabled::text FROM users WHERE id = '" + user_id + "'")[0],
            "enc:v1:false");

  // The QR image, read back by an independent decoder, holds the key URI.
  const std::string uri_prefix = "data:image/png;base64,";
  const std::string data_uri(body.at("qr_code_data_uri").as_string());
  ASSERT_EQ(data_uri.rfind(uri_prefix, 0), 0u);
  auto png = crypto::base64_decode(data_uri.substr(uri_prefix.size())).value();
  const std::string path = "/tmp/quorindale-qr-" + user_id + ".png";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());
  EXPECT_EQ(program_output({"/usr/bin/zbarimg", "--raw", "-q", path}), "otpauth://totp/Quorindale:tina?secret=" + first +
                                                         "&issuer=Quorindale");
  std::remove(path.c_str());
  // 8-bit greyscale, 8 pixels per module and a 4-module quiet zone on every side.
  const std::uint32_t width = (png[16] << 24) | (png[17] << 16) | (png[18] << 8) | png[19];
  EXPECT_EQ((width - 64) % 8, 0u);
  EXPECT_EQ(((width - 64) / 8 - 21) % 4, 0u);
  EXPECT_EQ(png[24], 8);  // bit depth
  EXPECT_EQ(png[25], 0);  // greyscale

  // A second setup replaces the secret: the first one's codes no longer count.
  const std::string second = setup_secret();
  EXPECT_NE(second, first);
  EXPECT_EQ(call("POST", "/api/v1/auth/totp/confirm", R"({"code":")" + oath_code(first, unix_now()) + "\"}").body,
            "Invalid TOTP code");
  EXPECT_EQ(call("POST", "/api/v1/auth/totp/confirm", R"({"code":" )" + oath_code(second, unix_now()) + "\"}").status,
            401);
  auto confirmed = call("POST", "/api/v1/auth/totp/confirm", R"({"code":")" + oath_code(second, unix_now()) + "\"}");
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  auto codes = parse(confirmed).at("codes").as_array();
  ASSERT_EQ(codes.size(), 8u);
  for (const auto& c : codes) EXPECT_TRUE(std::regex_match(std::string(c.as_string()), std::regex(R"(\d{4}-\d{4}-\d{4})")));
  EXPECT_EQ(call("POST", "/api/v1/auth/totp/confirm", R"({"code":")" + oath_code(second, unix_now()) + "\"}").body,
            "TOTP already enabled");
  EXPECT_EQ(call("POST", "/api/v1/auth/totp/setup").status, 409);
  EXPECT_EQ(call("GET", "/api/v1/auth/2fa/status").body,
            R"({"totp_enabled":true,"passkey_count":0,"recovery_codes_remaining":8})");
  EXPECT_EQ(sql(url, "SELECT count(DISTINCT created_at)::text || min(length(code_hash))::text FROM "
                     "user_recovery_codes WHERE used_at IS NULL AND user_id = '" + user_id + "'")[0],
            "197");
}

TEST_F(TwoFactor, LoginWithPasswordThenCodeOrRecoveryCode) {
  const std::int64_t now = unix_now();
  const auto [secret, codes] = enable_totp(now);

  auto r = api_call(server->port(), "POST", "/api/v1/auth/login", "",
                    std::string(R"({"username":"tina","password":")") + kTestUserPassword + "\"}");
  EXPECT_EQ(parse(r).at("two_factor_methods"), boost::json::parse(R"(["totp","recovery_code"])"));
  const std::string pending = pending_login();
  EXPECT_EQ(api_call(server->port(), "GET", "/api/v1/auth/me", pending).status, 403);
  EXPECT_EQ(verify(token, "totp", "123456").body, "Not a 2FA token");
  EXPECT_EQ(verify(pending, "TOTP", "123456").body, "Unknown 2FA method");
  EXPECT_EQ(api_call(server->port(), "POST", "/api/v1/auth/2fa/verify", pending, R"({"method":"totp"})").body,
            "Invalid JSON");
  // The step that confirmed the enrolment is spent; a wrong code is refused alike.
  EXPECT_EQ(verify(pending, "totp", oath_code(secret, now)).body, "Invalid 2FA code");
  EXPECT_EQ(verify(pending, "totp", "000000").status, 401);
  // The login time was written with the password.
  EXPECT_EQ(sql(url, "SELECT last_login_at IS NULL FROM users WHERE id = '" + user_id + "'")[0], "f");

  // A step after the spent one and inside the window of ±1 step at the server's clock, however long
  // the requests above took on a slow machine: the next step, or the current one once it is later.
  const std::string next = oath_code(secret, std::max(now / 30 + 1, unix_now() / 30) * 30);
  auto done = verify(pending, "totp", next);
  ASSERT_EQ(done.status, 200) << done.body;
  auto answer = parse(done).as_object();
  EXPECT_FALSE(answer.contains("requires_2fa"));
  EXPECT_FALSE(answer.contains("two_factor_methods"));
  const std::string full(answer.at("token").as_string());
  EXPECT_EQ(api_call(server->port(), "GET", "/api/v1/auth/me", full).status, 200);
  EXPECT_EQ(sql(url, "SELECT (last_login_at = updated_at)::text FROM users WHERE id = '" + user_id + "'")[0], "true");
  // The same code, seen by someone else, does not open a second login.
  EXPECT_EQ(verify(pending_login(), "totp", next).body, "Invalid 2FA code");

  // Recovery codes: once each, with or without hyphens, not with blanks.
  auto p2 = pending_login();
  EXPECT_EQ(verify(p2, "recovery_code", codes[0]).status, 200);
  EXPECT_EQ(verify(p2, "recovery_code", codes[0]).body, "Invalid 2FA code");
  std::string bare = codes[1];
  std::erase(bare, '-');
  std::string spaced = codes[2];
  std::replace(spaced.begin(), spaced.end(), '-', ' ');
  EXPECT_EQ(verify(p2, "recovery_code", spaced).status, 401);
  auto bare_reply = verify(p2, "recovery_code", bare);
  EXPECT_EQ(bare_reply.status, 200) << bare_reply.body;
  EXPECT_EQ(parse(call("GET", "/api/v1/auth/2fa/status")).at("recovery_codes_remaining"), 6);
}

TEST_F(TwoFactor, FailedCodesAreCountedPerUserWhateverThePendingToken) {
  const std::int64_t now = unix_now();
  const auto [secret, codes] = enable_totp(now);

  // Twelve logins in a row, each with a token of its own, each guessing at once: five guesses are
  // judged, the others refused, however the requests interleave.
  std::set<std::string> pending;
  while (pending.size() < 12) ASSERT_TRUE(pending.insert(pending_login()).second) << "two logins, one token";
  std::vector<std::future<HttpReply>> guesses;
  for (const auto& p : pending) {
    guesses.push_back(std::async(std::launch::async, [&, p] { return verify(p, "totp", "000000"); }));
  }
  std::map<std::string, int> answers;
  for (auto& g : guesses) ++answers[g.get().body];
  EXPECT_EQ(answers, (std::map<std::string, int>{{"Invalid 2FA code", 5}, {"Too many failed attempts", 7}}));

  // For the rest of the window a new login buys no new guess, and right codes are refused too.
  const std::string next = oath_code(secret, (now / 30 + 1) * 30);
  EXPECT_EQ(verify(pending_login(), "totp", next).body, "Too many failed attempts");
  skipped = 15 * 60 - 1;
  EXPECT_EQ(verify(pending_login(), "recovery_code", codes[0]).body, "Too many failed attempts");
  skipped = 15 * 60;
  // A refused code was not spent; a success clears the count.
  EXPECT_EQ(verify(pending_login(), "recovery_code", codes[0]).status, 200);
  const auto p = pending_login();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(verify(p, "recovery_code", "0000-0000-0000").body, "Invalid 2FA code") << i;
  EXPECT_EQ(verify(pending_login(), "recovery_code", codes[1]).body, "Too many failed attempts");
}

TEST_F(TwoFactor, ChecksBehindAFullTokenAreCountedPerUser) {
  const std::string secret = setup_secret();
  const std::string password_body = std::string(R"({"password":")") + kTestUserPassword + "\"}";
  struct Case {
    const char* method;
    const char* target;
    std::string wrong, right;  // bodies
    const char* refusal;       // the answer to a wrong one
    int done;                  // the status of the right one
  };
  const std::vector<Case> cases = {
      {"POST", "/api/v1/auth/totp/confirm", R"({"code":"000000"})",
       R"({"code":")" + oath_code(secret, unix_now()) + "\"}", "Invalid TOTP code", 200},
      {"POST", "/api/v1/auth/recovery-codes/regenerate", R"({"password":"wrong"})", password_body, "Invalid password",
       200},
      {"DELETE", "/api/v1/auth/totp", R"({"password":"wrong"})", password_body, "Invalid password", 204},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 5; ++i) ASSERT_EQ(call(c.method, c.target, c.wrong).body, c.refusal) << c.target << " " << i;
    // The sixth is refused before it is checked, the right one as well, and so is a password
    // check of another route of the same account.
    for (const Case* next : {&c, &cases[2]}) {
      auto refused = call(next->method, next->target, next->right);
      EXPECT_EQ(refused.status, 429) << c.target << " then " << next->target;
      EXPECT_EQ(refused.body, "Too many failed attempts");
      EXPECT_EQ(refused.header("Retry-After"), "900");
    }
    skipped += 15 * 60;
    auto after = call(c.method, c.target, c.right);
    EXPECT_EQ(after.status, c.done) << c.target << ": " << after.body;
  }

  // Thirty wrong current passwords at once: five are judged, whatever the interleaving.
  std::vector<std::future<HttpReply>> guesses;
  for (int i = 0; i < 30; ++i) {
    guesses.push_back(std::async(std::launch::async, [&] {
      return call("POST", "/api/v1/auth/change-password", R"({"current_password":"wrong","new_password":"12345678"})");
    }));
  }
  std::map<std::string, int> answers;
  for (auto& g : guesses) ++answers[g.get().body];
  EXPECT_EQ(answers, (std::map<std::string, int>{{"Current password incorrect", 5}, {"Too many failed attempts", 25}}));
  // The count is the account's: another user's token is judged as before.
  add_user(url, "uma");
  auto other = api_call(server->port(), "POST", "/api/v1/auth/change-password", server->token_for("uma"),
                        std::string(R"({"current_password":")") + kTestUserPassword + R"(","new_password":"12345678"})");
  EXPECT_EQ(other.status, 200) << other.body;
}

TEST_F(TwoFactor, AConfirmedSetUpKeepsFailedPasswordChecksAndParallelRightOnesPass) {
  const std::string password_body = std::string(R"({"password":")") + kTestUserPassword + "\"}";
  // Four wrong current passwords with a token, then a TOTP set-up the token's holder confirms: the
  // account still has only one guess left.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(call("POST", "/api/v1/auth/change-password", R"({"current_password":"wrong","new_password":"12345678"})").body,
              "Current password incorrect");
  }
  const std::string secret = setup_secret();
  ASSERT_EQ(call("POST", "/api/v1/auth/totp/confirm", R"({"code":")" + oath_code(secret, unix_now()) + "\"}").status,
            200);
  EXPECT_EQ(call("POST", "/api/v1/auth/recovery-codes/regenerate", R"({"password":"wrong"})").body, "Invalid password");
  EXPECT_EQ(call("POST", "/api/v1/auth/recovery-codes/regenerate", R"({"password":"wrong"})").status, 429);

  // The owner's own parallel requests with the right password are all judged, none refused.
  skipped += 15 * 60;
  std::vector<std::future<HttpReply>> right;
  for (int i = 0; i < 8; ++i) {
    right.push_back(std::async(std::launch::async,
                               [&] { return call("POST", "/api/v1/auth/recovery-codes/regenerate", password_body); }));
  }
  // Under a sanitizer each of the eight hashes its eight new codes at many times the normal cost,
  // and the last checks (two at a time for the account) may then pass their requests' deadline:
  // answered as overload, never as refused.
  int passed = 0;
  for (auto& r : right) {
    const HttpReply reply = r.get();
    passed += reply.status == 200;
    const bool overload = kTimeScale > 1 && reply.status == 503 && reply.header("Retry-After").has_value();
    EXPECT_TRUE(reply.status == 200 || overload) << reply.status << " " << reply.body;
  }
  EXPECT_GE(passed, kTimeScale > 1 ? 2 : 8);
}

TEST_F(TwoFactor, DisableRegenerateAndUnconfirmedSecrets) {
  EXPECT_EQ(call("POST", "/api/v1/auth/recovery-codes/regenerate", R"({"password":"wrong"})").body, "2FA not enabled");
  const std::string secret = setup_secret();
  // A secret set up but never confirmed is no second factor.
  auto pending = api::issue_pending_token(kTestJwtSecret, api::TokenUser{*Uuid::parse(user_id), "tina", false, 1});
  EXPECT_EQ(verify(pending.value().token, "totp", oath_code(secret, unix_now())).body, "TOTP not configured");

  ASSERT_EQ(call("POST", "/api/v1/auth/totp/confirm", R"({"code":")" + oath_code(secret, unix_now()) + "\"}").status,
            200);
  const std::string password_body = std::string(R"({"password":")") + kTestUserPassword + "\"}";
  auto old_codes = parse(call("POST", "/api/v1/auth/recovery-codes/regenerate", password_body)).at("codes");
  EXPECT_EQ(call("POST", "/api/v1/auth/recovery-codes/regenerate", R"({"password":"wrong"})").body, "Invalid password");
  auto regenerated = call("POST", "/api/v1/auth/recovery-codes/regenerate", password_body);
  ASSERT_EQ(regenerated.status, 200);
  EXPECT_EQ(verify(pending_login(), "recovery_code", std::string(old_codes.as_array()[0].as_string())).status, 401);
  EXPECT_EQ(verify(pending_login(), "recovery_code",
                   std::string(parse(regenerated).at("codes").as_array()[0].as_string())).status,
            200);
  // Two regenerations at once leave the codes of one of them, never both sets or a mix.
  auto other = std::async(std::launch::async,
                          [&] { return call("POST", "/api/v1/auth/recovery-codes/regenerate", password_body); });
  auto one = call("POST", "/api/v1/auth/recovery-codes/regenerate", password_body);
  ASSERT_EQ(one.status, 200);
  ASSERT_EQ(other.get().status, 200);
  EXPECT_EQ(call("GET", "/api/v1/auth/2fa/status").body,
            R"({"totp_enabled":true,"passkey_count":0,"recovery_codes_remaining":8})");

  EXPECT_EQ(call("DELETE", "/api/v1/auth/totp", R"({"password":"wrong"})").body, "Invalid password");
  EXPECT_EQ(call("DELETE", "/api/v1/auth/totp", password_body).status, 204);
  EXPECT_EQ(call("GET", "/api/v1/auth/2fa/status").body,
            R"({"totp_enabled":false,"passkey_count":0,"recovery_codes_remaining":0})");
  EXPECT_EQ(call("POST", "/api/v1/auth/totp/confirm", R"({"code":"123456"})").body, "Call /totp/setup first");
  // Disabling is allowed in every state, with the right password.
  EXPECT_EQ(call("DELETE", "/api/v1/auth/totp", password_body).status, 204);
}

}  // namespace auth_two_factor_test
}  // namespace quorindale::test
