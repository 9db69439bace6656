/*
 * Computes a command's signature in two steps, deriving a key from the API key and then
 * authenticating the joined fields with it. It keeps no state between calls, so equal arguments
 * give equal text that can be compared directly.
 */
#include "support/agent_signature.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <memory>
#include <stdexcept>

namespace quorindale::test {

std::string agent_signature(std::string_view api_key, std::string_view id, std::string_view server_id,
                            std::string_view command_type, std::string_view payload_text, std::string_view issued_at,
                            std::string_view expires_at) {
  static constexpr std::string_view kSalt = "quorindale-kdf-salt-v1";
  static constexpr std::string_view kInfo = "command-sign-v1";
  unsigned char key[32];
  std::size_t key_length = sizeof key;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  const std::string ikm(api_key);
  // These OpenSSL calls return 1 on success and zero or less on failure. The order matters: init
  // comes before the parameters, and derive comes last, taking key_length as the number of bytes
  // wanted.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), reinterpret_cast<const unsigned char*>(kSalt.data()),
                                  static_cast<int>(kSalt.size())) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), reinterpret_cast<const unsigned char*>(ikm.data()),
                                 static_cast<int>(ikm.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(kInfo.data()),
                                  static_cast<int>(kInfo.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), key, &key_length) <= 0) {
    throw std::runtime_error("HKDF failed");
  }
  // Fields are joined byte for byte, so payload and times must be the exact texts that were
  // signed: "7", "s", "t", "{}", "a", "b" give "7:s:t:{}:a:b".
  std::string message;
  message.append(id).append(":").append(server_id).append(":").append(command_type).append(":");
  message.append(payload_text).append(":").append(issued_at).append(":").append(expires_at);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_length = 0;
  HMAC(EVP_sha256(), key, static_cast<int>(key_length), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &mac_length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, high half first: 0xAF becomes "af", and 32 bytes become 64 digits.
  for (unsigned int i = 0; i < mac_length; ++i) {
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 0xF];
  }
  return out;
}

}  // namespace quorindale::test
