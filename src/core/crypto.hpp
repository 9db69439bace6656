#pragma once
// Small cryptographic building blocks over OpenSSL: random bytes, hexadecimal and base64 text,
// SHA-256, HMAC-SHA256, HKDF-SHA256, AES-256-GCM and constant-time comparison, plus the two keys
// that this server derives with HKDF (the stored-credential key and the per-server command key).
// The derivation labels live here and only here: stored data and every agent depend on them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quorindale::crypto {

using Bytes = std::vector<std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;
// A 256-bit symmetric key (AES-256-GCM, HMAC-SHA256).
using Key = std::array<std::uint8_t, 32>;

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// ---- random ------------------------------------------------------------------------------------
// From OpenSSL's generator (per-thread DRBG seeded from the operating system). False only when the
// generator cannot be seeded, which leaves `out` unusable.
bool fill_random(std::span<std::uint8_t> out);
Result<Bytes> random_bytes(std::size_t n);

// ---- hexadecimal -------------------------------------------------------------------------------
// Lower-case digits, high half of each byte first.
std::string hex_encode(std::span<const std::uint8_t> bytes);
// Accepts upper, lower and mixed case. Errors: "Odd number of digits", or
// "Invalid character {} at position {}" with the offending byte as a quoted character literal
// ('g', '\n', '\u{7f}') and its 0-based position.
Result<Bytes> hex_decode(std::string_view text);

// ---- base64 ------------------------------------------------------------------------------------
enum class Base64Alphabet { Standard, UrlSafe };
enum class Base64Padding {
  Pad,       // encode with "="; decoding requires canonical padding
  NoPad,     // encode without "="; decoding refuses any "="
  Optional,  // decoding only: padding may be present (canonical) or absent
};
std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet = Base64Alphabet::Standard,
                          Base64Padding padding = Base64Padding::Pad);
// Strict: unknown symbols, a length that cannot come from an encoder, non-zero trailing bits and
// misplaced padding are refused with a description ("Invalid symbol 61, offset 10." and the like).
Result<Bytes> base64_decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::Standard,
                            Base64Padding padding = Base64Padding::Pad);
inline std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return base64_encode(bytes, Base64Alphabet::UrlSafe, Base64Padding::NoPad);
}
inline Result<Bytes> base64url_decode(std::string_view text) {
  return base64_decode(text, Base64Alphabet::UrlSafe, Base64Padding::NoPad);
}

// ---- hashes and MACs ---------------------------------------------------------------------------
Digest sha256(std::span<const std::uint8_t> data);
Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

// HKDF with SHA-256 (RFC 5869). `hkdf_expand` gives at most 255 * 32 bytes; a larger length is
// clamped to that.
Digest hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm);
Bytes hkdf_expand(const Digest& prk, std::span<const std::uint8_t> info, std::size_t length);

// ---- constant time -----------------------------------------------------------------------------
// Compares the contents in time independent of where they differ; a length difference is not
// hidden (the lengths of our secrets are public).
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
inline bool constant_time_equal(std::string_view a, std::string_view b) {
  return constant_time_equal(as_bytes(a), as_bytes(b));
}

// ---- AES-256-GCM -------------------------------------------------------------------------------
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;
// The one failure text of the cipher: it never tells a wrong key from altered data.
inline constexpr std::string_view kAeadFailure = "aead operation failed";
// Returns the ciphertext followed by the 16-byte tag; associated data is empty.
Result<Bytes> aes256gcm_encrypt(const Key& key, std::span<const std::uint8_t> nonce,
                                std::span<const std::uint8_t> plaintext);
// Takes the ciphertext with its tag at the end; the tag is checked before any plain text is given.
Result<Bytes> aes256gcm_decrypt(const Key& key, std::span<const std::uint8_t> nonce,
                                std::span<const std::uint8_t> ciphertext_and_tag);

// ---- the server's derived keys -----------------------------------------------------------------
// HKDF salt shared by every key this server derives (22 ASCII characters).
inline constexpr std::string_view kHkdfSaltLabel = "quorindale-kdf-salt-v1";
// Info label of the stored-credential key (24 ASCII characters).
inline constexpr std::string_view kCredentialKeyLabel = "quorindale-credential-v1";
// Info label of the command-signature key of a server (15 ASCII characters); agents use the same.
inline constexpr std::string_view kCommandSignatureLabel = "command-sign-v1";

// The extract step with the shared salt; the input is a secret's bytes (empty allowed).
Digest hkdf_extract_jwt_secret(std::span<const std::uint8_t> ikm);
// Stored-credential key from the bytes of `auth.jwt_secret` (the caller decides that an empty
// secret yields no key).
Key derive_credential_key_material(std::string_view jwt_secret);
// Key that signs the commands queued for one server, from that server's API key.
Key derive_command_signature_key(std::string_view server_api_key);

}  // namespace quorindale::crypto
