#pragma once
// Stored credentials (SSH private keys, CrowdSec machine passwords, Kopia passwords, TOTP secrets)
// are kept in the database only as "enc:v1:<nonce hex>:<ciphertext+tag hex>", AES-256-GCM under the
// credential key derived at start-up. Values written before encryption existed carry no prefix and
// are read as they are.
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto.hpp"
#include "core/result.hpp"

namespace quorindale::secret_crypto {

inline constexpr std::string_view kEncryptedPrefix = "enc:v1:";

// Message of the refusal to store a credential while no credential key exists.
inline constexpr std::string_view kNoKeyMessage =
    "auth.jwt_secret is not configured: refusing to store a credential without encryption";

// A fresh random nonce on every call. Errors: "encrypt: {}" (the cipher's one failure text).
Result<std::string> encrypt_secret(std::string_view plain, const crypto::Key& key);

// Values without the exact prefix come back unchanged. Errors, in the order they are checked:
// "missing ciphertext", "nonce: {hex error}", "invalid nonce length {n}", "ct: {hex error}",
// "decrypt: {}" (the cipher's one failure text, whatever the cause), "utf8: {}".
Result<std::string> decrypt_secret(std::string_view stored, const crypto::Key& key);

// True when the value is in the encrypted stored form (by its prefix).
bool is_encrypted(std::string_view stored);

// For writers of new credentials: encrypts with the key, and refuses (kNoKeyMessage) without one,
// so nothing is ever written in the clear.
Result<std::string> encrypt_for_storage(std::string_view plain, const std::optional<crypto::Key>& key);

}  // namespace quorindale::secret_crypto
