#pragma once
// A software WebAuthn authenticator and client for tests: it answers the server's creation and
// request options as a browser with a platform authenticator would, with real keys (OpenSSL) and
// real CBOR (libcbor): attestation objects ("none", "packed" self, "packed" with an x5c
// certificate) and signed assertions. Each field of the answer can be spoiled on purpose.
//
//   SoftAuthenticator key(SoftAuthenticator::Key::Es256, "localhost", "http://localhost:8080");
//   auto credential = key.make_credential(start_reply.body);             // {"id":...,"rawId":...}
//   auto assertion = key.get_assertion(auth_start_reply.body);
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorindale::test {

// What a SoftAuthenticator spoils in one answer.
struct SoftSpoil {
  std::optional<std::string> origin;     // written into clientDataJSON in place of the real one
  std::optional<std::string> rp_id;      // hashed into the authenticator data in place of the real one
  std::optional<std::string> challenge;  // base64url, in place of the options' challenge
  bool signature = false;                // flip a bit of the signature
  bool user_verified = true;
  std::optional<std::uint32_t> counter;  // in place of the next counter value
  // A credential id of this many random bytes for this one answer.
  std::optional<std::size_t> credential_id_bytes;
};

class SoftAuthenticator {
 public:
  enum class Key { Es256, Rs256, EdDsa };
  enum class Attestation { None, PackedSelf, PackedX5c };

  using Spoil = SoftSpoil;

  SoftAuthenticator(Key key, std::string rp_id, std::string origin);
  ~SoftAuthenticator();
  SoftAuthenticator(const SoftAuthenticator&) = delete;
  SoftAuthenticator& operator=(const SoftAuthenticator&) = delete;

  // The PublicKeyCredential JSON answering `creation_options` ({"publicKey":{...}}).
  std::string make_credential(const std::string& creation_options, Attestation attestation = Attestation::None,
                              const Spoil& spoil = {}, std::vector<std::string> transports = {"internal"});
  // The assertion JSON answering `request_options`; the counter rises by one each time.
  std::string get_assertion(const std::string& request_options, const Spoil& spoil = {});

  // The credential id, unpadded base64url.
  std::string credential_id() const;
  std::uint32_t counter() const { return counter_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint32_t counter_ = 0;
};

}  // namespace quorindale::test
