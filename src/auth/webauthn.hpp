#pragma once
// Our WebAuthn relying party (W3C Web Authentication, level 2), over OpenSSL and libcbor.
//
// Registration: creation options with a fresh challenge, then the verification of the browser's
// attestation: clientDataJSON (type, challenge, origin), the authenticator data (rpIdHash,
// user-present and user-verified flags, the attested credential), and the attestation statement
// ("none", or "packed" self or with an x5c chain). New credentials: ES256 (P-256) and RS256, the
// algorithms the creation options offer; stored passkeys may also hold EdDSA (Ed25519) keys.
// Authentication: request options for a user's passkeys, then the verification of an assertion
// (the same client data and flag checks, and the signature over authenticator data and the hash of
// the client data) giving the credential and its new signature counter.
//
// A passkey is kept as one JSON document whose members are written in ascending byte order
// (`passkey_to_text`), and read back by `passkey_from_text`.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/value.hpp>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace quorindale::webauthn {

using crypto::Bytes;

struct RelyingParty {
  std::string id;      // "example.com"
  std::string origin;  // "https://example.com", as the browser writes it in clientDataJSON
  std::string name = "Quorindale";
  std::chrono::milliseconds timeout{300000};
};

enum class BuildStage { Origin, Config };
struct BuildError {
  BuildStage stage;
  std::string message;
};
// The origin must be an absolute URL with a host; the id must be that host or a suffix of it at a
// label boundary (a registrable domain of the origin).
tl::expected<RelyingParty, BuildError> build_relying_party(std::string_view rp_id, std::string_view rp_origin);

// ---- the stored passkey ------------------------------------------------------------------------

struct PublicKey {
  std::string type_;  // "ES256", "RS256", "EDDSA"
  std::string kty;    // "EC_EC2", "EC_OKP", "RSA"
  std::string curve;  // "SECP256R1", "ED25519"; empty for RSA
  Bytes x, y;         // EC point (y empty for OKP)
  Bytes n, e;         // RSA modulus and exponent
};

struct Passkey {
  Bytes cred_id;
  PublicKey key;
  std::uint32_t counter = 0;  // at registration
  std::optional<std::vector<std::string>> transports;
  bool user_verified = false;
  bool backup_eligible = false;
  bool backup_state = false;
  std::string registration_policy = "required";
  std::string attestation_format = "none";
  boost::json::value attestation;  // {"data":...,"metadata":...}
  boost::json::value extensions;   // {"appid":...,"cred_props":...,"cred_protect":...,"hmac_create_secret":...}
};

// {"cred":{...}} with every object's members in ascending byte order, compact.
std::string passkey_to_text(const Passkey& passkey);
// The reverse; the error describes what is wrong.
Result<Passkey> passkey_from_text(std::string_view text);

// ---- what the browser sends --------------------------------------------------------------------

struct AttestationResponse {
  std::string attestation_object;
  std::string client_data_json;
  std::optional<std::vector<std::string>> transports;
};
BOOST_DESCRIBE_STRUCT(AttestationResponse, (), (attestation_object, client_data_json, transports))
QUORINDALE_JSON_KEYS(AttestationResponse, (attestation_object, "attestationObject"),
                     (client_data_json, "clientDataJSON"))

struct RegisterPublicKeyCredential {
  std::string id;
  std::string raw_id;
  AttestationResponse response;
  std::string type_;
  std::optional<boost::json::value> extensions;
  std::optional<boost::json::value> client_extension_results;
};
BOOST_DESCRIBE_STRUCT(RegisterPublicKeyCredential, (), (id, raw_id, response, type_, extensions,
                                                        client_extension_results))
QUORINDALE_JSON_KEYS(RegisterPublicKeyCredential, (raw_id, "rawId"),
                     (client_extension_results, "clientExtensionResults"))

struct AssertionResponse {
  std::string authenticator_data;
  std::string client_data_json;
  std::string signature;
  std::optional<std::string> user_handle;
};
BOOST_DESCRIBE_STRUCT(AssertionResponse, (), (authenticator_data, client_data_json, signature, user_handle))
QUORINDALE_JSON_KEYS(AssertionResponse, (authenticator_data, "authenticatorData"),
                     (client_data_json, "clientDataJSON"), (user_handle, "userHandle"))

struct PublicKeyCredential {
  std::string id;
  std::string raw_id;
  AssertionResponse response;
  std::string type_;
  std::optional<boost::json::value> extensions;
  std::optional<boost::json::value> client_extension_results;
};
BOOST_DESCRIBE_STRUCT(PublicKeyCredential, (), (id, raw_id, response, type_, extensions, client_extension_results))
QUORINDALE_JSON_KEYS(PublicKeyCredential, (raw_id, "rawId"), (client_extension_results, "clientExtensionResults"))

// ---- ceremonies --------------------------------------------------------------------------------

struct RegistrationState {
  Bytes challenge;
  Bytes user_handle;
  std::vector<Bytes> exclude;
  // The COSE algorithms the creation options offered (ES256, RS256): a credential of another is
  // refused, though stored passkeys of every supported key type still authenticate.
  std::vector<std::int64_t> algorithms;
};

struct RegistrationStart {
  std::string options_json;  // {"publicKey":{...}} in the members' fixed order
  RegistrationState state;
};

// Refuses an empty user name or display name ("Invalid User Name supplied for registration").
Result<RegistrationStart> start_registration(const RelyingParty& rp, const Bytes& user_handle,
                                             std::string_view user_name, std::string_view display_name,
                                             std::vector<Bytes> exclude);

Result<Passkey> finish_registration(const RelyingParty& rp, const RegisterPublicKeyCredential& credential,
                                    const RegistrationState& state);

struct AuthenticationState {
  Bytes challenge;
  std::vector<Passkey> credentials;
};

struct AuthenticationStart {
  boost::json::value options;  // {"publicKey":{...}}; objects to be written with sorted members
  AuthenticationState state;
};

AuthenticationStart start_authentication(const RelyingParty& rp, std::vector<Passkey> passkeys);

struct AuthenticationResult {
  Bytes cred_id;
  std::uint32_t counter = 0;
  bool user_verified = false;
};

Result<AuthenticationResult> finish_authentication(const RelyingParty& rp, const PublicKeyCredential& credential,
                                                   const AuthenticationState& state);

// Compact JSON text of a value with every object's members in ascending byte order.
std::string write_sorted(const boost::json::value& v);

}  // namespace quorindale::webauthn
