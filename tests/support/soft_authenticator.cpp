#include "support/soft_authenticator.hpp"

#include <cstdlib>
#include <stdexcept>

#include <boost/json.hpp>
#include <cbor.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/crypto.hpp"

namespace quorindale::test {

namespace {

using Bytes = std::vector<std::uint8_t>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("soft authenticator: ") + what);
}

Bytes bn_bytes(EVP_PKEY* key, const char* name, int pad) {
  BIGNUM* bn = nullptr;
  check(EVP_PKEY_get_bn_param(key, name, &bn) == 1, name);
  Bytes out(pad ? pad : BN_num_bytes(bn));
  BN_bn2binpad(bn, out.data(), static_cast<int>(out.size()));
  BN_free(bn);
  return out;
}

Bytes sign(EVP_PKEY* key, bool eddsa, const Bytes& message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  check(EVP_DigestSignInit(ctx, nullptr, eddsa ? nullptr : EVP_sha256(), nullptr, key) == 1, "sign init");
  size_t len = 0;
  check(EVP_DigestSign(ctx, nullptr, &len, message.data(), message.size()) == 1, "sign size");
  Bytes sig(len);
  check(EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size()) == 1, "sign");
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  return sig;
}

cbor_item_t* int_item(std::int64_t v) {
  return v >= 0 ? cbor_build_uint64(static_cast<std::uint64_t>(v)) : cbor_build_negint64(static_cast<std::uint64_t>(-1 - v));
}
cbor_item_t* bytes_item(const Bytes& b) { return cbor_build_bytestring(b.data(), b.size()); }
void put(cbor_item_t* map, cbor_item_t* key, cbor_item_t* value) {
  check(cbor_map_add(map, cbor_pair{cbor_move(key), cbor_move(value)}), "cbor map");
}
Bytes serialize(cbor_item_t* item) {
  unsigned char* buffer = nullptr;
  size_t size = 0;
  size_t len = cbor_serialize_alloc(item, &buffer, &size);
  Bytes out(buffer, buffer + len);
  std::free(buffer);
  cbor_decref(&item);
  return out;
}

std::string b64(const Bytes& b) { return crypto::base64url_encode(b); }

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes sha(const std::string& text) {
  auto d = crypto::sha256(crypto::as_bytes(text));
  return Bytes(d.begin(), d.end());
}

}  // namespace

struct SoftAuthenticator::Impl {
  Key kind;
  std::string rp_id, origin;
  EVP_PKEY* key = nullptr;
  EVP_PKEY* attestation_key = nullptr;
  Bytes credential_id;

  std::int64_t alg() const { return kind == Key::Es256 ? -7 : kind == Key::Rs256 ? -257 : -8; }

  Bytes cose_key() const {
    cbor_item_t* map = cbor_new_definite_map(5);
    if (kind == Key::Es256) {
      put(map, int_item(1), int_item(2));
      put(map, int_item(3), int_item(-7));
      put(map, int_item(-1), int_item(1));
      put(map, int_item(-2), bytes_item(bn_bytes(key, OSSL_PKEY_PARAM_EC_PUB_X, 32)));
      put(map, int_item(-3), bytes_item(bn_bytes(key, OSSL_PKEY_PARAM_EC_PUB_Y, 32)));
    } else if (kind == Key::Rs256) {
      put(map, int_item(1), int_item(3));
      put(map, int_item(3), int_item(-257));
      put(map, int_item(-1), bytes_item(bn_bytes(key, OSSL_PKEY_PARAM_RSA_N, 0)));
      put(map, int_item(-2), bytes_item(bn_bytes(key, OSSL_PKEY_PARAM_RSA_E, 0)));
    } else {
      Bytes x(32);
      size_t len = x.size();
      check(EVP_PKEY_get_raw_public_key(key, x.data(), &len) == 1, "raw key");
      put(map, int_item(1), int_item(1));
      put(map, int_item(3), int_item(-8));
      put(map, int_item(-1), int_item(6));
      put(map, int_item(-2), bytes_item(x));
    }
    return serialize(map);
  }

  Bytes auth_data(const Spoil& spoil, std::uint32_t counter, bool attested) const {
    Bytes out = sha(spoil.rp_id.value_or(rp_id));
    std::uint8_t flags = 0x01 | (spoil.user_verified ? 0x04 : 0) | (attested ? 0x40 : 0);
    out.push_back(flags);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(counter >> shift));
    if (attested) {
      out.insert(out.end(), 16, 0x42);  // aaguid
      out.push_back(static_cast<std::uint8_t>(credential_id.size() >> 8));
      out.push_back(static_cast<std::uint8_t>(credential_id.size()));
      out = concat(out, credential_id);
      out = concat(out, cose_key());
    }
    return out;
  }

  std::string client_data(const char* type, const boost::json::object& public_key, const Spoil& spoil) const {
    std::string challenge = spoil.challenge.value_or(std::string(public_key.at("challenge").as_string()));
    return boost::json::serialize(boost::json::object{
        {"type", type}, {"challenge", challenge}, {"origin", spoil.origin.value_or(origin)}, {"crossOrigin", false}});
  }

  Bytes certificate() {
    if (!attestation_key) attestation_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    auto add = [&](const char* field, const char* value) {
      X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
    };
    add("C", "SE");
    add("O", "Soft Authenticator");
    add("OU", "Authenticator Attestation");
    add("CN", "Soft Authenticator Attestation");
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, attestation_key);
    X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:FALSE");
    X509_add_ext(cert, bc, -1);
    X509_EXTENSION_free(bc);
    check(X509_sign(cert, attestation_key, EVP_sha256()) > 0, "certificate");
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    Bytes out(der, der + len);
    OPENSSL_free(der);
    X509_free(cert);
    return out;
  }
};

SoftAuthenticator::SoftAuthenticator(Key key, std::string rp_id, std::string origin) : impl_(std::make_unique<Impl>()) {
  impl_->kind = key;
  impl_->rp_id = std::move(rp_id);
  impl_->origin = std::move(origin);
  if (key == Key::Es256) {
    impl_->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  } else if (key == Key::Rs256) {
    impl_->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  } else {
    impl_->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  }
  check(impl_->key != nullptr, "key generation");
  impl_->credential_id = crypto::random_bytes(32).value();
}

SoftAuthenticator::~SoftAuthenticator() {
  EVP_PKEY_free(impl_->key);
  EVP_PKEY_free(impl_->attestation_key);
}

std::string SoftAuthenticator::credential_id() const { return b64(impl_->credential_id); }

std::string SoftAuthenticator::make_credential(const std::string& creation_options, Attestation attestation,
                                               const Spoil& spoil, std::vector<std::string> transports) {
  auto options = boost::json::parse(creation_options).at("publicKey").as_object();
  struct KeptId {
    Bytes& id;
    Bytes kept;
    ~KeptId() { id = std::move(kept); }
  } kept_id{impl_->credential_id, impl_->credential_id};
  if (spoil.credential_id_bytes) impl_->credential_id = crypto::random_bytes(*spoil.credential_id_bytes).value();
  const std::string client = impl_->client_data("webauthn.create", options, spoil);
  const Bytes auth = impl_->auth_data(spoil, spoil.counter.value_or(0), true);
  const Bytes signed_part = concat(auth, sha(client));

  cbor_item_t* stmt = cbor_new_definite_map(3);
  std::string fmt = "none";
  if (attestation != Attestation::None) {
    fmt = "packed";
    const bool x5c = attestation == Attestation::PackedX5c;
    Bytes cert;
    if (x5c) cert = impl_->certificate();
    EVP_PKEY* signer = x5c ? impl_->attestation_key : impl_->key;
    Bytes sig = sign(signer, !x5c && impl_->kind == Key::EdDsa, signed_part);
    if (spoil.signature) sig.back() ^= 1;
    put(stmt, cbor_build_string("alg"), int_item(x5c ? -7 : impl_->alg()));
    put(stmt, cbor_build_string("sig"), bytes_item(sig));
    if (x5c) {
      cbor_item_t* chain = cbor_new_definite_array(1);
      check(cbor_array_push(chain, cbor_move(bytes_item(cert))), "x5c");
      put(stmt, cbor_build_string("x5c"), chain);
    }
  }
  cbor_item_t* object = cbor_new_definite_map(3);
  put(object, cbor_build_string("fmt"), cbor_build_string(fmt.c_str()));
  put(object, cbor_build_string("attStmt"), stmt);
  put(object, cbor_build_string("authData"), bytes_item(auth));
  const Bytes object_bytes = serialize(object);

  boost::json::array t;
  for (const auto& s : transports) t.emplace_back(s);
  boost::json::object response{{"attestationObject", b64(object_bytes)},
                               {"clientDataJSON", b64(Bytes(client.begin(), client.end()))},
                               {"transports", std::move(t)}};
  return boost::json::serialize(boost::json::object{{"id", credential_id()},
                                                    {"rawId", credential_id()},
                                                    {"response", std::move(response)},
                                                    {"type", "public-key"},
                                                    {"clientExtensionResults",
                                                     boost::json::object{{"credProps", boost::json::object{{"rk", false}}}}}});
}

std::string SoftAuthenticator::get_assertion(const std::string& request_options, const Spoil& spoil) {
  auto options = boost::json::parse(request_options).at("publicKey").as_object();
  const std::string client = impl_->client_data("webauthn.get", options, spoil);
  const std::uint32_t counter = spoil.counter.value_or(counter_ + 1);
  if (!spoil.counter) counter_ = counter;
  const Bytes auth = impl_->auth_data(spoil, counter, false);
  Bytes sig = sign(impl_->key, impl_->kind == Key::EdDsa, concat(auth, sha(client)));
  if (spoil.signature) sig.back() ^= 1;
  boost::json::object response{{"authenticatorData", b64(auth)},
                               {"clientDataJSON", b64(Bytes(client.begin(), client.end()))},
                               {"signature", b64(sig)},
                               {"userHandle", nullptr}};
  return boost::json::serialize(boost::json::object{{"id", credential_id()},
                                                    {"rawId", credential_id()},
                                                    {"response", std::move(response)},
                                                    {"type", "public-key"},
                                                    {"clientExtensionResults", boost::json::object{}}});
}

}  // namespace quorindale::test
