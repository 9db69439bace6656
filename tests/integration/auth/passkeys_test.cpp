// Passkeys end to end over HTTP with a software authenticator (real keys, real CBOR): registration
// with each key type and attestation form, the stored record, the list and deletion, and the
// passkey as a login's second factor with the refusals that guard it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "support/accounts.hpp"
#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/soft_authenticator.hpp"
#include "support/test_server.hpp"

namespace quorindale::test {
namespace auth_passkeys_test {

using Soft = SoftAuthenticator;
// The server's relying-party settings and the software authenticators are built from the same two
// constants, so an unspoiled ceremony matches on both sides. The refusal cases override one of
// them in a SoftSpoil instead.
constexpr const char* kRpId = "localhost";
constexpr const char* kOrigin = "http://localhost:8080";

// Starts from a default SoftSpoil and lets the callback alter it, so each case names just the
// field that differs from an honest authenticator.
template <class F>
SoftSpoil spoiled(F change) {
  SoftSpoil s;
  change(s);
  return s;
}

// Boost.JSON iterates an object in insertion order, which after parsing is the order in the text.
// Comparing the result with a vector therefore checks the order of the keys as well as their
// names. Throws if the value is not an object.
std::vector<std::string> keys_of(const boost::json::value& v) {
  std::vector<std::string> out;
  for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
  return out;
}

// GoogleTest builds a new fixture for each test, so each one starts with its own server, the user
// "pia" and no passkeys. The helpers wrap the start and finish halves of both ceremonies; a finish
// answers the options returned by a start.
class Passkeys : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = test_config();
    config.auth->webauthn_rp_id = kRpId;
    config.auth->webauthn_rp_origin = kOrigin;
    server = TestServer::start(std::move(config));
    url = server->database_url();
    user_id = add_user(url, "pia");
    token = server->token_for("pia");
  }
  // An empty bearer means pia's full token, so this helper cannot send a request without one. To
  // act as someone else, pass the body explicitly, even if empty, to reach the last parameter.
  HttpReply call(const std::string& method, const std::string& target, const std::string& body = {},
                 const std::string& bearer = {}) {
    return api_call(server->port(), method, target, bearer.empty() ? token : bearer, body);
  }
  // The label is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
  HttpReply register_start(const std::string& label = "key") {
    return call("POST", "/api/v1/auth/passkey/register/start", R"({"label":")" + label + "\"}");
  }
  // The credential goes in as raw JSON, not as a quoted string, so it must already be serialized.
  HttpReply register_finish(const std::string& credential) {
    return call("POST", "/api/v1/auth/passkey/register/finish", R"({"credential":)" + credential + "}");
  }
  // Runs both halves of a registration and returns the reply to the finish. It uses EXPECT because
  // ASSERT needs a function returning void; after a failed start it therefore still goes on to the
  // finish.
  HttpReply enrol(Soft& key, Soft::Attestation attestation = Soft::Attestation::None, const std::string& label = "key") {
    auto start = register_start(label);
    EXPECT_EQ(start.status, 200) << start.body;
    return register_finish(key.make_credential(start.body, attestation));
  }
  // The qualified name is needed: this member hides the free function of the same name.
  std::string pending_login() { return test::pending_login(server->port(), "pia"); }
  // Goes past call() because the pending login's token, not pia's full one, must be the bearer.
  // The finish has to carry the same pending token as the start.
  HttpReply auth_start(const std::string& pending) {
    return api_call(server->port(), "POST", "/api/v1/auth/passkey/auth/start", pending);
  }
  HttpReply auth_finish(const std::string& pending, const std::string& assertion) {
    return api_call(server->port(), "POST", "/api/v1/auth/passkey/auth/finish", pending,
                    R"({"credential":)" + assertion + "}");
  }

  std::unique_ptr<TestServer> server;
  std::string url, user_id, token;
};

TEST_F(Passkeys, RegistrationOptionsAndTheStoredRecord) {
  // A label of nothing but spaces is accepted here and comes back as "Passkey" below.
  auto start = register_start("   ");
  ASSERT_EQ(start.status, 200) << start.body;
  auto options = boost::json::parse(start.body);
  EXPECT_EQ(keys_of(options), (std::vector<std::string>{"publicKey"}));
  const auto& pk = options.at("publicKey");
  EXPECT_EQ(keys_of(pk), (std::vector<std::string>{"rp", "user", "challenge", "pubKeyCredParams", "timeout",
                                                   "excludeCredentials", "authenticatorSelection", "attestation",
                                                   "extensions"}));
  EXPECT_EQ(boost::json::serialize(pk.at("rp")), R"({"name":"Quorindale","id":"localhost"})");
  // In unpadded base64url 16 bytes take 22 characters (128 bits at 6 a character, rounded up), and
  // the 32 bytes of the challenge below take 43.
  EXPECT_EQ(pk.at("user").at("id").as_string().size(), 22u);
  EXPECT_EQ(pk.at("user").at("name"), "pia");
  EXPECT_EQ(pk.at("user").at("displayName"), "pia");
  EXPECT_EQ(pk.at("challenge").as_string().size(), 43u);
  EXPECT_EQ(boost::json::serialize(pk.at("pubKeyCredParams")),
            R"([{"type":"public-key","alg":-7},{"type":"public-key","alg":-257}])");
  // WebAuthn timeouts are in milliseconds, so this is five minutes.
  EXPECT_EQ(pk.at("timeout"), 300000);
  EXPECT_EQ(pk.at("excludeCredentials"), boost::json::array());
  EXPECT_EQ(boost::json::serialize(pk.at("authenticatorSelection")),
            R"({"residentKey":"discouraged","requireResidentKey":false,"userVerification":"required"})");
  EXPECT_EQ(pk.at("attestation"), "none");

  Soft key(Soft::Key::Es256, kRpId, kOrigin);
  auto finish = register_finish(key.make_credential(start.body));
  ASSERT_EQ(finish.status, 200) << finish.body;
  auto answer = boost::json::parse(finish.body);
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"id", "label", "created_at"}));
  EXPECT_EQ(answer.at("label"), "Passkey");
  EXPECT_TRUE(std::string(answer.at("created_at").as_string()).ends_with("+00:00"));
  // Despite its name, public_key_der holds UTF-8 JSON, which convert_from turns into text. The
  // uncast boolean arrives as PostgreSQL's "t", whereas one cast to text would read "true".
  auto row = SqlSession(url).rows("SELECT id::text, credential_id, convert_from(public_key_der, 'UTF8'), counter::text, "
                                  "transports IS NULL FROM user_passkeys");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][0], std::string(answer.at("id").as_string()));
  EXPECT_EQ(row[0][1], key.credential_id());
  EXPECT_EQ(row[0][3], "0");
  // The transports column stays NULL; the authenticator's transports are found inside the JSON
  // record, checked below.
  EXPECT_EQ(row[0][4], "t");
  const std::string record = *row[0][2];
  // The record is stored as compact JSON, with no space anywhere in it.
  EXPECT_EQ(record.find(' '), std::string::npos);
  auto stored = boost::json::parse(record);
  EXPECT_EQ(keys_of(stored), (std::vector<std::string>{"cred"}));
  // These keys are in alphabetical order, unlike those of the registration options above, and the
  // comparison holds the record to that order.
  EXPECT_EQ(keys_of(stored.at("cred")),
            (std::vector<std::string>{"attestation", "attestation_format", "backup_eligible", "backup_state",
                                      "counter", "cred", "cred_id", "extensions", "registration_policy", "transports",
                                      "user_verified"}));
  EXPECT_EQ(stored.at("cred").at("cred_id").as_string(), key.credential_id());
  EXPECT_EQ(boost::json::serialize(stored.at("cred").at("attestation")), R"({"data":"None","metadata":"None"})");
  EXPECT_EQ(stored.at("cred").at("cred").at("type_"), "ES256");
  EXPECT_EQ(keys_of(stored.at("cred").at("cred").at("key").at("EC_EC2")),
            (std::vector<std::string>{"curve", "x", "y"}));
  EXPECT_EQ(stored.at("cred").at("transports"), boost::json::parse(R"(["internal"])"));

  // Registering the same authenticator again is refused: it is among the excluded credentials.
  auto again = register_start();
  EXPECT_EQ(boost::json::parse(again.body).at("publicKey").at("excludeCredentials").as_array().size(), 1u);
  auto refused = register_finish(key.make_credential(again.body));
  EXPECT_EQ(refused.status, 400);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(refused.body.rfind("Registration failed: ", 0), 0u) << refused.body;
  // The refused finish has used up the pending registration, so another try needs a new start.
  EXPECT_EQ(register_finish(key.make_credential(again.body)).body, "No pending registration");
}

TEST_F(Passkeys, KeyTypesAttestationFormsListAndRefusals) {
  Soft es(Soft::Key::Es256, kRpId, kOrigin), rs(Soft::Key::Rs256, kRpId, kOrigin), ed(Soft::Key::EdDsa, kRpId, kOrigin);
  ASSERT_EQ(enrol(es, Soft::Attestation::PackedX5c, "first").status, 200);
  ASSERT_EQ(enrol(rs, Soft::Attestation::PackedSelf, " second ").status, 200);
  // The creation options offer ES256 and RS256 only: an Ed25519 credential is not stored.
  auto ed25519 = enrol(ed, Soft::Attestation::PackedSelf);
  EXPECT_EQ(ed25519.status, 400);
  EXPECT_EQ(ed25519.body, "Registration failed: credential public key algorithm -8 was not offered");
  auto list = boost::json::parse(call("GET", "/api/v1/auth/passkeys").body).as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("label"), "first");
  // The surrounding spaces survive: a blank label is replaced, but any other is not trimmed.
  EXPECT_EQ(list[1].at("label"), " second ");
  // Sorting by creation time puts the PackedX5c record first and the PackedSelf one second,
  // matching the order of enrolment.
  auto records = sql(url, "SELECT convert_from(public_key_der, 'UTF8') FROM user_passkeys ORDER BY created_at");
  auto x5c = boost::json::parse(*records[0]).at("cred");
  EXPECT_EQ(x5c.at("attestation").at("data").at("Basic").as_array().size(), 1u);
  EXPECT_EQ(x5c.at("attestation_format"), "packed");
  auto rsa = boost::json::parse(*records[1]).at("cred");
  EXPECT_EQ(rsa.at("attestation").at("data"), "Self_");
  // The exponent is kept as big-endian bytes: 1 * 65536 + 0 * 256 + 1 = 65537.
  EXPECT_EQ(rsa.at("cred").at("key").at("RSA").at("e"), boost::json::parse("[1,0,1]"));

  struct Bad {
    const char* what;
    Soft::Spoil spoil;
    // The default lets most cases give two values. The bad signature case must ask for PackedSelf,
    // since a "none" attestation carries no signature to spoil.
    Soft::Attestation attestation = Soft::Attestation::None;
  };
  Soft other(Soft::Key::Es256, kRpId, kOrigin);
  for (const auto& b : std::vector<Bad>{
           {"wrong origin", spoiled([](SoftSpoil& s) { s.origin = "https://evil.example"; })},
           {"wrong rpId hash", spoiled([](SoftSpoil& s) { s.rp_id = "evil.example"; })},
           {"other challenge", spoiled([](SoftSpoil& s) { s.challenge = std::string(43, 'A'); })},
           {"user not verified", spoiled([](SoftSpoil& s) { s.user_verified = false; })},
           {"bad attestation signature", spoiled([](SoftSpoil& s) { s.signature = true; }),
            Soft::Attestation::PackedSelf},
           // WebAuthn's bound on a credential id.
           {"credential id of 1,024 bytes", spoiled([](SoftSpoil& s) { s.credential_id_bytes = 1024; })},
           {"credential id of 1,100 bytes", spoiled([](SoftSpoil& s) { s.credential_id_bytes = 1100; })}}) {
    // Each case needs its own start, because a refused finish consumes the pending registration.
    auto start = register_start();
    auto r = register_finish(other.make_credential(start.body, b.attestation, b.spoil));
    EXPECT_EQ(r.status, 400) << b.what << ": " << r.body;
    EXPECT_EQ(r.body.rfind("Registration failed: ", 0), 0u) << b.what << ": " << r.body;
  }
  EXPECT_EQ(boost::json::parse(call("GET", "/api/v1/auth/passkeys").body).as_array().size(), 2u);
  // The same authenticator succeeds once nothing is spoiled, so the refusals above came from the
  // spoiled fields and left nothing behind that blocks it.
  EXPECT_EQ(register_finish(other.make_credential(register_start().body, Soft::Attestation::None, {})).status, 200);
  // A new authenticator, as the previous one is now registered and would be excluded. Its
  // 1,023-byte id is the longest accepted, one byte below the refused 1,024.
  Soft longest(Soft::Key::Es256, kRpId, kOrigin);
  EXPECT_EQ(register_finish(longest.make_credential(register_start().body, Soft::Attestation::None,
                                                    spoiled([](SoftSpoil& s) { s.credential_id_bytes = 1023; })))
                .status,
            200);
}

TEST_F(Passkeys, SecondFactorLoginAndItsRefusals) {
  Soft key(Soft::Key::Es256, kRpId, kOrigin);
  ASSERT_EQ(enrol(key).status, 200);
  EXPECT_EQ(boost::json::parse(call("GET", "/api/v1/auth/2fa/status").body).at("passkey_count"), 1);

  const auto pending = pending_login();
  auto start = auth_start(pending);
  ASSERT_EQ(start.status, 200) << start.body;
  auto options = boost::json::parse(start.body);
  // Here too the keys come alphabetically, unlike in the registration options.
  EXPECT_EQ(keys_of(options.at("publicKey")),
            (std::vector<std::string>{"allowCredentials", "challenge", "rpId", "timeout", "userVerification"}));
  EXPECT_EQ(boost::json::serialize(options.at("publicKey").at("allowCredentials")),
            R"([{"id":")" + key.credential_id() + R"(","transports":["internal"],"type":"public-key"}])");
  EXPECT_EQ(options.at("publicKey").at("timeout"), 300000);

  auto done = auth_finish(pending, key.get_assertion(start.body));
  ASSERT_EQ(done.status, 200) << done.body;
  // A completed login no longer asks for a second factor.
  EXPECT_FALSE(boost::json::parse(done.body).as_object().contains("requires_2fa"));
  // The authenticator's first assertion reports 1, which passes the stored 0 and replaces it. The
  // counter case below relies on this value.
  EXPECT_EQ(sql(url, "SELECT counter::text FROM user_passkeys")[0], "1");
  EXPECT_EQ(sql(url, "SELECT (last_login_at IS NOT NULL)::text FROM users WHERE id = '" + user_id + "'")[0], "true");
  // Success also consumes the pending authentication, so the same login cannot be finished twice.
  EXPECT_EQ(auth_finish(pending, key.get_assertion(start.body)).body, "No pending authentication");

  struct Bad {
    const char* what;
    Soft::Spoil spoil;
  };
  for (const auto& b : std::vector<Bad>{
           {"tampered signature", spoiled([](SoftSpoil& s) { s.signature = true; })},
           {"wrong origin", spoiled([](SoftSpoil& s) { s.origin = "https://evil.example"; })},
           {"wrong rpId hash", spoiled([](SoftSpoil& s) { s.rp_id = "evil.example"; })},
           {"counter that did not increase", spoiled([](SoftSpoil& s) { s.counter = 1; })}}) {
    const auto p = pending_login();
    auto s = auth_start(p);
    auto r = auth_finish(p, key.get_assertion(s.body, b.spoil));
    EXPECT_EQ(r.status, 401) << b.what << ": " << r.body;
    EXPECT_EQ(r.body.rfind("Authentication failed: ", 0), 0u) << b.what << ": " << r.body;
    // One refusal ends the attempt: even an honest assertion for the same challenge then finds
    // nothing pending, which is why each case begins with a new login.
    EXPECT_EQ(auth_finish(p, key.get_assertion(s.body)).body, "No pending authentication") << b.what;
  }
  // A replayed challenge: the assertion answers the first of two starts.
  const auto p = pending_login();
  auto first = auth_start(p);
  // The second start replaces the first challenge, so an answer to the first no longer counts.
  auto second = auth_start(p);
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(auth_finish(p, key.get_assertion(first.body)).status, 401);
  // A passkey deleted between start and finish completes nothing.
  const auto q = pending_login();
  auto s = auth_start(q);
  // The passkey is deleted after the start has already offered it, so the finish must notice that
  // it is gone. Just one row exists, hence index 0.
  auto id = sql(url, "SELECT id::text FROM user_passkeys")[0].value();
  EXPECT_EQ(call("DELETE", "/api/v1/auth/passkeys/" + id).status, 204);
  auto after = auth_finish(q, key.get_assertion(s.body));
  EXPECT_EQ(after.status, 401) << after.body;
}

TEST_F(Passkeys, CounterMustPassTheOneReportedAtRegistration) {
  Soft key(Soft::Key::Es256, kRpId, kOrigin);
  auto start = register_start();
  auto registered = register_finish(key.make_credential(start.body, Soft::Attestation::None,
                                                        spoiled([](SoftSpoil& s) { s.counter = 10; })));
  ASSERT_EQ(registered.status, 200) << registered.body;
  // The column reads 0 although the authenticator reported 10 at registration. Checked against the
  // column alone, the 10 sent next would pass; its refusal shows that the registered value counts
  // too.
  EXPECT_EQ(sql(url, "SELECT counter::text FROM user_passkeys")[0], "0");
  auto p = pending_login();
  auto s = auth_start(p);
  EXPECT_EQ(auth_finish(p, key.get_assertion(s.body, spoiled([](SoftSpoil& x) { x.counter = 10; }))).status, 401);
  p = pending_login();
  s = auth_start(p);
  // 11 is the smallest counter that passes 10, and after the login the column holds it.
  auto done = auth_finish(p, key.get_assertion(s.body, spoiled([](SoftSpoil& x) { x.counter = 11; })));
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(sql(url, "SELECT counter::text FROM user_passkeys")[0], "11");
}

TEST_F(Passkeys, DeletionRightsAndAServerWithoutPasskeys) {
  Soft key(Soft::Key::Es256, kRpId, kOrigin);
  auto registered = enrol(key);
  ASSERT_EQ(registered.status, 200);
  const std::string id(boost::json::parse(registered.body).at("id").as_string());
  const auto org = add_organization(url, "Org");
  add_membership(url, user_id, org, "viewer");
  add_membership(url, add_user(url, "boss"), org, "admin");
  // Boss is an admin of an organization pia belongs to, yet may not delete her passkey. This runs
  // while the passkey still exists, so the answer is about rights and not about a missing record.
  EXPECT_EQ(call("DELETE", "/api/v1/auth/passkeys/" + id, "", server->token_for("boss")).body, "Forbidden");
  // A malformed id is refused with 400, while a well-formed but unknown one, on the next line, is
  // reported as not found.
  EXPECT_EQ(call("DELETE", "/api/v1/auth/passkeys/not-a-uuid").status, 400);
  EXPECT_EQ(call("DELETE", "/api/v1/auth/passkeys/00000000-0000-4000-8000-00000000abcd").body, "Passkey not found");
  // The server's admin token may delete another user's passkey. The owner's own attempt afterwards
  // gets 404.
  EXPECT_EQ(call("DELETE", "/api/v1/auth/passkeys/" + id, "", server->admin_token()).status, 204);
  EXPECT_EQ(call("DELETE", "/api/v1/auth/passkeys/" + id).status, 404);

  // This second server is started without the fixture's relying-party settings. It needs its own
  // user and token, since those of the fixture belong to the other server.
  auto plain = TestServer::start();
  add_user(plain->database_url(), "pia");
  auto t = plain->token_for("pia");
  EXPECT_EQ(api_call(plain->port(), "POST", "/api/v1/auth/passkey/register/start", t, R"({"label":"x"})").body,
            "Passkeys not configured");
  // A null label gets 422 even here, so the body is validated before the missing configuration is
  // reported.
  EXPECT_EQ(api_call(plain->port(), "POST", "/api/v1/auth/passkey/register/start", t, R"({"label":null})").status, 422);
  // Listing works without the configuration and gives an empty array.
  EXPECT_EQ(api_call(plain->port(), "GET", "/api/v1/auth/passkeys", t).body, "[]");
}

}  // namespace auth_passkeys_test
}  // namespace quorindale::test
