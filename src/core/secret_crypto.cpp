/*
 * Converts credentials between plain text and the prefixed hexadecimal form, sealed with
 * AES-256-GCM. encrypt_secret writes prefix, nonce, colon and sealed bytes, and decrypt_secret
 * takes them apart in that order, checking each piece before the cipher sees it.
 * encrypt_for_storage adds only the demand that a key exists. Failures come back as Result errors
 * whose text names the step.
 */
#include "core/secret_crypto.hpp"

#include <fmt/format.h>

#include <openssl/crypto.h>

#include "core/utf8.hpp"

namespace quorindale::secret_crypto {

bool is_encrypted(std::string_view stored) { return stored.starts_with(kEncryptedPrefix); }

Result<std::string> encrypt_secret(std::string_view plain, const crypto::Key& key) {
  std::array<std::uint8_t, crypto::kGcmNonceSize> nonce{};
  // Sealing goes ahead only with a filled nonce: the zeros it starts with would repeat under the
  // same key, which breaks GCM.
  if (!crypto::fill_random(nonce)) return fail(fmt::format("encrypt: {}", crypto::kAeadFailure));
  auto sealed = crypto::aes256gcm_encrypt(key, nonce, crypto::as_bytes(plain));
  if (!sealed) return fail(fmt::format("encrypt: {}", sealed.error().message));
  std::string out;
  // Hexadecimal takes two characters per byte, and the 1 is for the colon.
  out.reserve(kEncryptedPrefix.size() + 2 * nonce.size() + 1 + 2 * sealed->size());
  out += kEncryptedPrefix;
  out += crypto::hex_encode(nonce);
  out += ':';
  out += crypto::hex_encode(*sealed);
  return out;
}

Result<std::string> decrypt_secret(std::string_view stored, const crypto::Key& key) {
  if (!is_encrypted(stored)) return std::string(stored);  // stored before encryption existed
  std::string_view rest = stored.substr(kEncryptedPrefix.size());
  auto colon = rest.find(':');
  if (colon == std::string_view::npos) return fail("missing ciphertext");
  auto nonce = crypto::hex_decode(rest.substr(0, colon));
  if (!nonce) return fail(fmt::format("nonce: {}", nonce.error().message));
  // Hex of any even length can decode, so the length is checked separately before the nonce
  // reaches the cipher.
  if (nonce->size() != crypto::kGcmNonceSize) return fail(fmt::format("invalid nonce length {}", nonce->size()));
  auto sealed = crypto::hex_decode(rest.substr(colon + 1));
  if (!sealed) return fail(fmt::format("ct: {}", sealed.error().message));
  auto plain = crypto::aes256gcm_decrypt(key, *nonce, *sealed);
  if (!plain) return fail(fmt::format("decrypt: {}", plain.error().message));
  std::string text(crypto::as_text(*plain));
  // The text now has its own copy, so the decrypted buffer is wiped before it is freed; the copy
  // is wiped too if it turns out not to be UTF-8.
  OPENSSL_cleanse(plain->data(), plain->size());
  if (auto bad = utf8::validate(text)) {
    OPENSSL_cleanse(text.data(), text.size());
    return fail(fmt::format("utf8: {}", utf8::describe(*bad)));
  }
  return text;
}

Result<std::string> encrypt_for_storage(std::string_view plain, const std::optional<crypto::Key>& key) {
  if (!key) return fail(std::string(kNoKeyMessage));
  return encrypt_secret(plain, *key);
}

}  // namespace quorindale::secret_crypto
