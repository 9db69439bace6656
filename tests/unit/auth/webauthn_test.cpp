// The relying party's settings, the stored passkey record (its sorted compact form and the
// reading back of what was written), and the key types of new and of stored passkeys.
#include <gtest/gtest.h>

#include <string>

#include <boost/json.hpp>

#include "auth/passkeys.hpp"
#include "auth/webauthn.hpp"
#include "state/config.hpp"
#include "support/database.hpp"
#include "support/soft_authenticator.hpp"

namespace quorindale::webauthn {
namespace {

TEST(WebAuthn, RelyingPartySettings) {
  auto rp = build_relying_party("example.com", "https://login.example.com:8443/ignored/path");
  ASSERT_TRUE(rp);
  EXPECT_EQ(rp->origin, "https://login.example.com:8443");
  EXPECT_EQ(rp->name, "Quorindale");
  EXPECT_EQ(rp->timeout.count(), 300000);
  EXPECT_EQ(build_relying_party("localhost", "http://localhost")->origin, "http://localhost");
  EXPECT_EQ(build_relying_party("example.com", "not a url").error().stage, BuildStage::Origin);
  EXPECT_EQ(build_relying_party("ample.com", "https://example.com").error().stage, BuildStage::Config);
  EXPECT_EQ(build_relying_party("other.org", "https://example.com").error().stage, BuildStage::Config);
}

TEST(WebAuthn, StartUpEvents) {
  test::ScopedLogCapture log("quorindale_server");
  config::Config config;
  config.auth.emplace();
  config.auth->webauthn_rp_id = "example.com";
  EXPECT_EQ(api::build_webauthn_relying_party(config), nullptr);  // no origin: off, silently
  config.auth->webauthn_rp_origin = "::";
  EXPECT_EQ(api::build_webauthn_relying_party(config), nullptr);
  config.auth->webauthn_rp_origin = "https://elsewhere.org";
  EXPECT_EQ(api::build_webauthn_relying_party(config), nullptr);
  config.auth->webauthn_rp_origin = "https://example.com";
  EXPECT_NE(api::build_webauthn_relying_party(config), nullptr);
  auto lines = log->messages();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("Invalid webauthn_rp_origin: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("WebAuthn config error: ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "WebAuthn/Passkeys enabled (rp_id=example.com)");
}

TEST(WebAuthn, StoredRecordIsSortedCompactAndReadsBack) {
  Passkey p;
  p.cred_id = {1, 2, 3, 250};
  p.key = PublicKey{"RS256", "RSA", "", {}, {}, crypto::Bytes(256, 7), {1, 0, 1}};
  p.counter = 4000000000u;
  p.transports = std::vector<std::string>{"usb", "nfc"};
  p.user_verified = true;
  p.attestation = boost::json::parse(R"({"metadata":"None","data":"None"})");
  p.extensions = boost::json::parse(R"({"hmac_create_secret":"NotRequested","appid":"NotRequested",)"
                                    R"("cred_protect":"Ignored","cred_props":{"Unsigned":{"rk":false}}})");
  const std::string text = passkey_to_text(p);
  EXPECT_EQ(text.rfind(R"({"cred":{"attestation":{"data":"None","metadata":"None"},"attestation_format":"none",)"
                       R"("backup_eligible":false,"backup_state":false,"counter":4000000000,"cred":{"key":{"RSA":)"
                       R"({"e":[1,0,1],"n":")",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find(R"("cred_id":"AQID-g","extensions":{"appid":"NotRequested","cred_props")"), std::string::npos);
  EXPECT_NE(text.find(R"("registration_policy":"required","transports":["usb","nfc"],"user_verified":true}})"),
            std::string::npos);
  auto back = passkey_from_text(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(passkey_to_text(*back), text);
  EXPECT_FALSE(passkey_from_text("{}"));
  EXPECT_FALSE(passkey_from_text(R"({"cred":{"cred_id":"AQID"}})"));
  EXPECT_FALSE(passkey_from_text("not json"));
}

// New credentials must use an algorithm the creation options offered; a passkey stored with an
// Ed25519 key still authenticates.
TEST(WebAuthn, OfferedAlgorithmsBindNewCredentialsOnly) {
  const auto rp = build_relying_party("localhost", "http://localhost:8080").value();
  test::SoftAuthenticator ed(test::SoftAuthenticator::Key::EdDsa, rp.id, rp.origin);
  const Bytes handle(16, 7);
  auto start = start_registration(rp, handle, "pia", "pia", {}).value();
  EXPECT_EQ(start.state.algorithms, (std::vector<std::int64_t>{-7, -257}));
  auto credential = json::read<RegisterPublicKeyCredential>(ed.make_credential(start.options_json)).value();
  auto refused = finish_registration(rp, credential, start.state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "credential public key algorithm -8 was not offered");

  // As a passkey registered when Ed25519 was offered.
  start.state.algorithms.push_back(-8);
  auto stored = passkey_from_text(passkey_to_text(finish_registration(rp, credential, start.state).value()));
  ASSERT_TRUE(stored) << stored.error().message;
  auto login = start_authentication(rp, {*stored});
  auto assertion = json::read<PublicKeyCredential>(ed.get_assertion(write_sorted(login.options))).value();
  auto verified = finish_authentication(rp, assertion, login.state);
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_EQ(verified->counter, 1u);
}

}  // namespace
}  // namespace quorindale::webauthn
