/*
 * Wraps OpenSSL's random generator, SHA-256, HMAC and AES-256-GCM, and adds hexadecimal and base64
 * codecs and HKDF. Operations that can be refused return a Result, with parse errors that name the
 * offending symbol and its offset, while AES-GCM reports one and the same failure for every cause.
 * The derived keys at the end run a secret through hkdf_extract with a fixed salt label, then
 * through hkdf_expand with a label for each purpose. Intermediate key material is wiped along the
 * way with OPENSSL_cleanse.
 */
#include "core/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace quorindale::crypto {

// The labels feed the key derivation below, so a changed label gives different keys for the same
// secret. These checks stop the build when a length changes, but do not notice an edit that keeps
// the length.
static_assert(kHkdfSaltLabel.size() == 22);
static_assert(kCredentialKeyLabel.size() == 24);
static_assert(kCommandSignatureLabel.size() == 15);

// ---- random ------------------------------------------------------------------------------------

bool fill_random(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int length; draw large requests in pieces.
  while (!out.empty()) {
    std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
    // Pieces already drawn stay in the buffer on failure, so a caller must discard all of it when
    // this returns false.
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return false;
    out = out.subspan(n);
  }
  return true;
}

Result<Bytes> random_bytes(std::size_t n) {
  Bytes out(n);
  if (!fill_random(out)) return fail("random generator unavailable");
  return out;
}

// ---- hexadecimal -------------------------------------------------------------------------------

namespace {


// A byte shown as a quoted character literal: the byte read as the code point of the same value,
// with quotes, backslashes and non-printable characters escaped.
std::string char_literal(unsigned char c) {
  std::string out = "'";
  switch (c) {
    case '\'': out += "\\'"; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\0': out += "\\0"; break;
    default:
      if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0xAD) {
        out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
      } else {
        utf8::append(out, c);
      }
  }
  out += '\'';
  return out;
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = text::kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = text::kHexDigits[bytes[i] & 0x0F];
  }
  return out;
}

Result<Bytes> hex_decode(std::string_view text) {
  // Checked before any digit, so the loop can read text[i + 1] without a bounds test.
  if (text.size() % 2 != 0) return fail(Error::Kind::Parse, "Odd number of digits");
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = text::hex_value(text[i]);
    if (hi < 0) {
      return fail(Error::Kind::Parse, fmt::format("Invalid character {} at position {}",
                                                  char_literal(static_cast<unsigned char>(text[i])), i));
    }
    int lo = text::hex_value(text[i + 1]);
    if (lo < 0) {
      return fail(Error::Kind::Parse, fmt::format("Invalid character {} at position {}",
                                                  char_literal(static_cast<unsigned char>(text[i + 1])), i + 1));
    }
    // The first digit is the high half: "2f" gives (2 << 4) | 15 = 47.
    out[i / 2] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

// ---- base64 ------------------------------------------------------------------------------------

namespace {

const char* alphabet_chars(Base64Alphabet a) {
  return a == Base64Alphabet::Standard ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
                                       : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}

// The inverse of alphabet_chars; the two must change together. It gives -1 for anything outside
// the chosen alphabet, including '=', which is how padding in the middle of a text gets refused.
int base64_value(unsigned char c, Base64Alphabet a) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (a == Base64Alphabet::Standard) {
    if (c == '+') return 62;
    if (c == '/') return 63;
  } else {
    if (c == '-') return 62;
    if (c == '_') return 63;
  }
  return -1;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet, Base64Padding padding) {
  const char* chars = alphabet_chars(alphabet);
  std::string out;
  // Rounds up to whole groups of four, so 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters; unpadded
  // output may use fewer.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, read out as four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22,
    // 5, 46 and so "TWFu".
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
    out += chars[(v >> 6) & 63];
    out += chars[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing low bytes count as zero: a single "M" (77) gives indexes 19 and 16, hence "TQ",
    // with "==" added under Pad.
    std::uint32_t v = bytes[i] << 16;
    if (rest == 2) v |= bytes[i + 1] << 8;
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
    if (rest == 2) out += chars[(v >> 6) & 63];
    if (padding == Base64Padding::Pad) out.append(rest == 1 ? 2 : 1, '=');
  }
  return out;
}

// Strips trailing padding, validates symbols and lengths, and only then decodes, so the decoding
// loop never meets a -1 from base64_value. Empty text decodes to no bytes.
Result<Bytes> base64_decode(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view body = text.substr(0, text.size() - pad);
  if (pad > 0 && padding == Base64Padding::NoPad) {
    return fail(Error::Kind::Parse, fmt::format("Invalid symbol 61, offset {}.", body.size()));
  }
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (base64_value(static_cast<unsigned char>(body[i]), alphabet) < 0) {
      return fail(Error::Kind::Parse, fmt::format("Invalid symbol {}, offset {}.",
                                                  static_cast<unsigned>(static_cast<unsigned char>(body[i])), i));
    }
  }
  // One symbol left over holds 6 bits, too few for a byte, so no encoder produces such a length.
  if (body.size() % 4 == 1) return fail(Error::Kind::Parse, "Invalid input length.");
  // Padding, where present (or required), must be exactly what an encoder writes.
  std::size_t expected_pad = (4 - body.size() % 4) % 4;
  // Under Pad, "TQ" and "TQ=" both fail, because two symbols in the last group call for two signs.
  if ((pad > 0 || padding == Base64Padding::Pad) && pad != expected_pad) {
    return fail(Error::Kind::Parse, "Invalid padding");
  }
  Bytes out;
  out.reserve(body.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : body) {
    // acc is never cleared: old bits fall off the top of the unsigned value, and at most 12 bits
    // are still pending at any step.
    acc = (acc << 6) | static_cast<std::uint32_t>(base64_value(static_cast<unsigned char>(ch), alphabet));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Bits left over must be zero, or two texts would decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // The last symbol carries the stray bits. "TQ" leaves four zero bits and passes; "TR" leaves
    // 0001 and is refused with symbol 82, offset 1.
    std::size_t last = body.size() - 1;
    return fail(Error::Kind::Parse, fmt::format("Invalid last symbol {}, offset {}.",
                                                static_cast<unsigned>(static_cast<unsigned char>(body[last])), last));
  }
  return out;
}

// ---- hashes and MACs ---------------------------------------------------------------------------

Digest sha256(std::span<const std::uint8_t> data) {
  Digest out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  Digest out{};
  unsigned int len = 0;
  // OpenSSL wants a non-null key pointer even for an empty key.
  static const std::uint8_t kEmpty = 0;
  HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), message.data(),
       message.size(), out.data(), &len);
  return out;
}

Digest hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm) {
  // RFC 5869: an absent salt is a string of HashLen zeros.
  if (salt.empty()) {
    static const Digest kZeroSalt{};
    return hmac_sha256(kZeroSalt, ikm);
  }
  return hmac_sha256(salt, ikm);
}

// Each round hashes the previous block, info and a counter that starts at 1, and appends the
// result until length is reached. A length of 40 takes 32 bytes from the first block and 8 from
// the second.
Bytes hkdf_expand(const Digest& prk, std::span<const std::uint8_t> info, std::size_t length) {
  // The counter is one byte, which allows 255 blocks. A request above 8160 bytes yields 8160
  // without an error, so callers needing more must check the size.
  length = std::min<std::size_t>(length, 255 * 32);
  Bytes out;
  out.reserve(length);
  Bytes block;
  for (std::uint8_t counter = 1; out.size() < length; ++counter) {
    // Empty in the first round, so that one hashes only info and the counter.
    Bytes input = block;
    input.insert(input.end(), info.begin(), info.end());
    input.push_back(counter);
    Digest t = hmac_sha256(prk, input);
    block.assign(t.begin(), t.end());
    std::size_t take = std::min<std::size_t>(t.size(), length - out.size());
    out.insert(out.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(take));
    OPENSSL_cleanse(t.data(), t.size());
  }
  OPENSSL_cleanse(block.data(), block.size());
  return out;
}

// ---- constant time -----------------------------------------------------------------------------

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Only the contents are compared in constant time; a difference in length shows at once.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- AES-256-GCM -------------------------------------------------------------------------------

namespace {

// Lets the unique_ptr release the context on every early return of the two functions below.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// GCM allows 2^39 - 256 bits of plain text under one nonce.
constexpr std::uint64_t kGcmMaxPlaintext = (std::uint64_t{1} << 36) - 32;

// One error for every cause, so a caller cannot tell a bad tag from a malformed input.
tl::unexpected<Error> aead_failure() { return fail(std::string(kAeadFailure)); }

}  // namespace

// Returns the ciphertext followed by the tag. The nonce is not part of the output: the caller has
// to keep it for decryption and must never use it twice with the same key.
Result<Bytes> aes256gcm_encrypt(const Key& key, std::span<const std::uint8_t> nonce,
                                std::span<const std::uint8_t> plaintext) {
  if (nonce.size() != kGcmNonceSize || plaintext.size() > kGcmMaxPlaintext) return aead_failure();
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return aead_failure();
  // No nonce length is set on the context, so OpenSSL reads GCM's default of 12 bytes; the size
  // check above has to come first.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) {
    return aead_failure();
  }
  Bytes out(plaintext.size() + kGcmTagSize);
  std::size_t written = 0;
  // EVP_EncryptUpdate takes an int length: feed the text in pieces.
  while (written < plaintext.size()) {
    int chunk = static_cast<int>(std::min<std::size_t>(plaintext.size() - written, 1 << 30));
    int len = 0;
    if (EVP_EncryptUpdate(ctx.get(), out.data() + written, &len, plaintext.data() + written, chunk) != 1) {
      return aead_failure();
    }
    written += static_cast<std::size_t>(len);
  }
  int len = 0;
  // Finalizing adds no bytes in GCM but completes the tag, so it must come before the tag is
  // fetched.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &len) != 1) return aead_failure();
  written += static_cast<std::size_t>(len);
  if (written != plaintext.size()) return aead_failure();
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), out.data() + written) != 1) {
    return aead_failure();
  }
  return out;
}

Result<Bytes> aes256gcm_decrypt(const Key& key, std::span<const std::uint8_t> nonce,
                                std::span<const std::uint8_t> ciphertext_and_tag) {
  // Input of exactly the tag's size is accepted: it stands for an empty plain text, and its tag is
  // still verified.
  if (nonce.size() != kGcmNonceSize || ciphertext_and_tag.size() < kGcmTagSize) return aead_failure();
  std::size_t ct_len = ciphertext_and_tag.size() - kGcmTagSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return aead_failure();
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) {
    return aead_failure();
  }
  Bytes out(ct_len);
  std::size_t written = 0;
  while (written < ct_len) {
    int chunk = static_cast<int>(std::min<std::size_t>(ct_len - written, 1 << 30));
    int len = 0;
    if (EVP_DecryptUpdate(ctx.get(), out.data() + written, &len, ciphertext_and_tag.data() + written, chunk) != 1) {
      // What has been decrypted so far is not yet authenticated, so it is wiped before returning.
      OPENSSL_cleanse(out.data(), out.size());
      return aead_failure();
    }
    written += static_cast<std::size_t>(len);
  }
  // The control call takes a non-const pointer, hence a copy of the tag rather than the caller's
  // read-only bytes.
  std::array<std::uint8_t, kGcmTagSize> tag{};
  std::copy_n(ciphertext_and_tag.data() + ct_len, kGcmTagSize, tag.begin());
  int len = 0;
  // The expected tag has to be set before finalizing, which is the step that compares it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &len) != 1) {
    // The tag did not match: nothing of the decrypted text leaves this function.
    OPENSSL_cleanse(out.data(), out.size());
    return aead_failure();
  }
  return out;
}

// ---- the server's derived keys -----------------------------------------------------------------

namespace {

// The 32 bytes fit in a single HKDF block. The temporary buffer is wiped once copied, leaving the
// returned key for the caller to guard.
Key expand_to_key(const Digest& prk, std::string_view label) {
  Bytes okm = hkdf_expand(prk, as_bytes(label), 32);
  Key key{};
  std::copy(okm.begin(), okm.end(), key.begin());
  OPENSSL_cleanse(okm.data(), okm.size());
  return key;
}

}  // namespace

// The label is the salt and the secret is the input key material; swapping them would change every
// derived key.
Digest hkdf_extract_jwt_secret(std::span<const std::uint8_t> ikm) { return hkdf_extract(as_bytes(kHkdfSaltLabel), ikm); }

Key derive_credential_key_material(std::string_view jwt_secret) {
  Digest prk = hkdf_extract_jwt_secret(as_bytes(jwt_secret));
  Key key = expand_to_key(prk, kCredentialKeyLabel);
  OPENSSL_cleanse(prk.data(), prk.size());
  return key;
}

// Uses the same salt as the credential key but another expansion label, so the two keys differ
// even if both were derived from the same secret.
Key derive_command_signature_key(std::string_view server_api_key) {
  Digest prk = hkdf_extract_jwt_secret(as_bytes(server_api_key));
  Key key = expand_to_key(prk, kCommandSignatureLabel);
  OPENSSL_cleanse(prk.data(), prk.size());
  return key;
}

}  // namespace quorindale::crypto
