#include "core/crypto.hpp"
#include "core/password.hpp"
#include "core/utf8.hpp"
#include "core/secret_crypto.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace quorindale;
using crypto::Bytes;

namespace {

Bytes hex(std::string_view h) { return crypto::hex_decode(h).value(); }
std::string hex(std::span<const std::uint8_t> b) { return crypto::hex_encode(b); }
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

crypto::Key key_of(std::string_view secret) { return crypto::derive_credential_key_material(secret); }

}  // namespace

// ---- hexadecimal and base64 --------------------------------------------------------------------

TEST(Hex, EncodesLowerCaseAndDecodesAnyCase) {
  EXPECT_EQ(hex(Bytes{0x00, 0x0f, 0xa5, 0xff}), "000fa5ff");
  EXPECT_EQ(hex("000FA5fF"), (Bytes{0x00, 0x0f, 0xa5, 0xff}));
  EXPECT_EQ(hex(""), Bytes{});
}

TEST(Hex, DecodingErrorsNameTheFirstBadCharacter) {
  struct Case {
    std::string_view input, message;
  } cases[] = {
      {"abc", "Odd number of digits"},
      {"zz0", "Odd number of digits"},  // the length is checked before any character
      {"0g", "Invalid character 'g' at position 1"},
      {"g0", "Invalid character 'g' at position 0"},
      {"00:1", "Invalid character ':' at position 2"},
      {"0\n", "Invalid character '\\n' at position 1"},
      {"0'", "Invalid character '\\'' at position 1"},
      {"0\x7f", "Invalid character '\\u{7f}' at position 1"},
      {"\xc3\xa9", "Invalid character '\xc3\x83' at position 0"},  // a byte is shown as the code point of its value
  };
  for (const auto& c : cases) {
    auto r = crypto::hex_decode(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().message, c.message) << c.input;
  }
}

TEST(Base64, MatchesTheStandardVectorsInBothAlphabets) {
  struct Case {
    std::string_view plain, standard, url_nopad;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xfe", "+//+", "-__-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::base64_encode(crypto::as_bytes(c.plain)), c.standard);
    EXPECT_EQ(crypto::base64url_encode(crypto::as_bytes(c.plain)), c.url_nopad);
    EXPECT_EQ(crypto::base64_decode(c.standard).value(), bytes(c.plain));
    EXPECT_EQ(crypto::base64url_decode(c.url_nopad).value(), bytes(c.plain));
    EXPECT_EQ(crypto::base64_decode(c.url_nopad, crypto::Base64Alphabet::UrlSafe, crypto::Base64Padding::Optional).value(),
              bytes(c.plain));
  }
}

TEST(Base64, StrictDecodingRefusesWhatNoEncoderWrites) {
  struct Case {
    std::string_view input;
    crypto::Base64Padding padding;
    std::string_view message;
  } cases[] = {
      {"Zg==", crypto::Base64Padding::NoPad, "Invalid symbol 61, offset 2."},
      {"Zm+v", crypto::Base64Padding::NoPad, "Invalid symbol 43, offset 2."},  // standard symbol in url text
      {"Zm9v.", crypto::Base64Padding::NoPad, "Invalid symbol 46, offset 4."},
      {"Zm9vY", crypto::Base64Padding::NoPad, "Invalid input length."},
      {"Zh", crypto::Base64Padding::NoPad, "Invalid last symbol 104, offset 1."},  // non-zero trailing bits
      {"Zg", crypto::Base64Padding::Pad, "Invalid padding"},
      {"Zg=", crypto::Base64Padding::Pad, "Invalid padding"},
      {"Zm8==", crypto::Base64Padding::Optional, "Invalid padding"},
  };
  for (const auto& c : cases) {
    auto r = crypto::base64_decode(c.input, crypto::Base64Alphabet::UrlSafe, c.padding);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().message, c.message) << c.input;
  }
}

// ---- hashes, MAC, HKDF, AES-GCM ----------------------------------------------------------------

TEST(Digests, MatchPublishedVectors) {
  EXPECT_EQ(hex(crypto::sha256(crypto::as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(hex(crypto::hmac_sha256(crypto::as_bytes("Jefe"), crypto::as_bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // An empty key is a valid HMAC key.
  EXPECT_EQ(hex(crypto::hmac_sha256({}, crypto::as_bytes(""))),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Hkdf, MatchesRfc5869) {
  // Test case 1.
  Bytes ikm(22, 0x0b);
  auto prk = crypto::hkdf_extract(hex("000102030405060708090a0b0c"), ikm);
  EXPECT_EQ(hex(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  EXPECT_EQ(hex(crypto::hkdf_expand(prk, hex("f0f1f2f3f4f5f6f7f8f9"), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Test case 3: empty salt and info.
  auto prk3 = crypto::hkdf_extract({}, ikm);
  EXPECT_EQ(hex(prk3), "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04");
  EXPECT_EQ(hex(crypto::hkdf_expand(prk3, {}, 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(DerivedKeys, AreFixedPerSecretAndSeparatedByPurpose) {
  EXPECT_EQ(crypto::kHkdfSaltLabel.size(), 22u);
  EXPECT_EQ(crypto::kCredentialKeyLabel.size(), 24u);
  EXPECT_EQ(crypto::kCommandSignatureLabel.size(), 15u);

  // The credential key is exactly HKDF(salt label, secret, credential label, 32).
  auto prk = crypto::hkdf_extract(crypto::as_bytes(crypto::kHkdfSaltLabel), crypto::as_bytes("s3cret"));
  EXPECT_EQ(prk, crypto::hkdf_extract_jwt_secret(crypto::as_bytes("s3cret")));
  auto expected = crypto::hkdf_expand(prk, crypto::as_bytes(crypto::kCredentialKeyLabel), 32);
  auto key = key_of("s3cret");
  EXPECT_EQ(Bytes(key.begin(), key.end()), expected);

  EXPECT_EQ(key, key_of("s3cret"));  // a restart derives the same key
  EXPECT_NE(key, key_of("s3cret "));  // the secret is used as written
  EXPECT_NE(key, crypto::derive_command_signature_key("s3cret"));  // same input, other purpose
  auto cmd_expected = crypto::hkdf_expand(prk, crypto::as_bytes(crypto::kCommandSignatureLabel), 32);
  auto cmd = crypto::derive_command_signature_key("s3cret");
  EXPECT_EQ(Bytes(cmd.begin(), cmd.end()), cmd_expected);
}

TEST(AesGcm, MatchesKnownAnswersAndRefusesAnyChange) {
  crypto::Key zero{};
  Bytes nonce(12, 0);
  EXPECT_EQ(hex(crypto::aes256gcm_encrypt(zero, nonce, {}).value()), "530f8afbc74536b9a963b4f1c4cb738b");
  auto sealed = crypto::aes256gcm_encrypt(zero, nonce, Bytes(16, 0)).value();
  EXPECT_EQ(hex(sealed), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  EXPECT_EQ(crypto::aes256gcm_decrypt(zero, nonce, sealed).value(), Bytes(16, 0));

  for (std::size_t i = 0; i < sealed.size(); ++i) {
    Bytes altered = sealed;
    altered[i] ^= 0x01;
    auto r = crypto::aes256gcm_decrypt(zero, nonce, altered);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().message, crypto::kAeadFailure);
  }
  EXPECT_FALSE(crypto::aes256gcm_decrypt(key_of("other"), nonce, sealed));
  EXPECT_FALSE(crypto::aes256gcm_decrypt(zero, nonce, Bytes(15, 0)));  // shorter than a tag
  EXPECT_FALSE(crypto::aes256gcm_encrypt(zero, Bytes(11, 0), {}));     // nonce must be 12 bytes
}

TEST(ConstantTime, ComparesContentAndLength) {
  EXPECT_TRUE(crypto::constant_time_equal("abc", "abc"));
  EXPECT_TRUE(crypto::constant_time_equal("", ""));
  EXPECT_FALSE(crypto::constant_time_equal("abc", "abd"));
  EXPECT_FALSE(crypto::constant_time_equal("abc", "ab"));
}

TEST(Utf8, DescribesTheFirstBadSequence) {
  struct Case {
    std::string_view input, message;
  } cases[] = {
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},   // overlong
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"x\xe2\x82z", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xf0\x9f\x98z", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"ok\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
  };
  for (const auto& c : cases) {
    auto e = utf8::validate(c.input);
    ASSERT_TRUE(e);
    EXPECT_EQ(utf8::describe(*e), c.message);
  }
  EXPECT_FALSE(utf8::validate("plain \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
}

// ---- stored credentials ------------------------------------------------------------------------

TEST(SecretCrypto, RoundTripsWithAFreshNonceEachTime) {
  auto key = key_of("jwt-secret");
  const std::string plain = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
  auto a = secret_crypto::encrypt_secret(plain, key).value();
  auto b = secret_crypto::encrypt_secret(plain, key).value();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 64 + 2 * plain.size());
  EXPECT_TRUE(a.starts_with("enc:v1:"));
  EXPECT_EQ(a[7 + 24], ':');
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 7), 7u + 24u);  // lower-case hex on both sides
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 7 + 25), std::string::npos);
  EXPECT_EQ(secret_crypto::decrypt_secret(a, key).value(), plain);
  EXPECT_EQ(secret_crypto::decrypt_secret(b, key).value(), plain);

  auto empty = secret_crypto::encrypt_secret("", key).value();
  EXPECT_EQ(empty.size(), 64u);
  EXPECT_EQ(secret_crypto::decrypt_secret(empty, key).value(), "");

  // Hex digits turned to upper case still decrypt.
  std::string upper = a;
  for (std::size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  EXPECT_EQ(secret_crypto::decrypt_secret(upper, key).value(), plain);

  // Multi-line text (an SSH private key) survives unchanged.
  const std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjE=\n-----END OPENSSH PRIVATE KEY-----\n";
  EXPECT_EQ(secret_crypto::decrypt_secret(secret_crypto::encrypt_secret(pem, key).value(), key).value(), pem);
}

TEST(SecretCrypto, LegacyPlainValuesReadAsTheyAre) {
  auto key = key_of("jwt-secret");
  for (std::string_view v : {"", "hunter2", "ENC:v1:00:00", "enc:v2:abcd:ef", "enc:v1", "Enc:v1:x:y"}) {
    EXPECT_EQ(secret_crypto::decrypt_secret(v, key).value(), v);
    EXPECT_FALSE(secret_crypto::is_encrypted(v));
  }
}

TEST(SecretCrypto, MalformedStoredValuesGiveTheirErrors) {
  auto key = key_of("jwt-secret");
  auto good = secret_crypto::encrypt_secret("secret value", key).value();
  std::string nonce = good.substr(7, 24), ct = good.substr(7 + 25);
  std::string flipped_ct = ct;
  flipped_ct[3] = flipped_ct[3] == '0' ? '1' : '0';
  std::string flipped_nonce = nonce;
  flipped_nonce[0] = flipped_nonce[0] == 'a' ? 'b' : 'a';
  struct Case {
    std::string stored, message;
  } cases[] = {
      {"enc:v1:", "missing ciphertext"},
      {"enc:v1:0011223344556677", "missing ciphertext"},
      {"enc:v1:zz", "missing ciphertext"},  // no colon: decided before any decoding
      {"enc:v1::" + ct, "invalid nonce length 0"},
      {"enc:v1:" + nonce.substr(0, 22) + ":" + ct, "invalid nonce length 11"},
      {"enc:v1:" + nonce.substr(0, 23) + ":" + ct, "nonce: Odd number of digits"},
      {"enc:v1:" + nonce.substr(0, 23) + "x:" + ct, "nonce: Invalid character 'x' at position 23"},
      {"enc:v1:" + nonce + ":" + ct.substr(0, 10) + ":" + ct.substr(11), "ct: Invalid character ':' at position 10"},
      {"enc:v1:" + nonce + ":" + ct.substr(1), "ct: Odd number of digits"},
      {"enc:v1:" + nonce + ":" + flipped_ct, "decrypt: aead operation failed"},
      {"enc:v1:" + flipped_nonce + ":" + ct, "decrypt: aead operation failed"},
      {"enc:v1:" + nonce + ":" + ct.substr(0, 30), "decrypt: aead operation failed"},
      {"enc:v1:" + nonce + ":", "decrypt: aead operation failed"},
  };
  for (const auto& c : cases) {
    auto r = secret_crypto::decrypt_secret(c.stored, key);
    ASSERT_FALSE(r) << c.stored;
    EXPECT_EQ(r.error().message, c.message) << c.stored;
  }
  // A value stored under another secret does not decrypt.
  auto r = secret_crypto::decrypt_secret(good, key_of("another secret"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "decrypt: aead operation failed");
}

TEST(SecretCrypto, DecryptedBytesMustBeUtf8) {
  auto key = key_of("jwt-secret");
  Bytes nonce(12, 7);
  auto sealed = crypto::aes256gcm_encrypt(key, nonce, Bytes{'o', 'k', 0xe2, 0x82}).value();
  auto r = secret_crypto::decrypt_secret("enc:v1:" + hex(nonce) + ":" + hex(sealed), key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "utf8: incomplete utf-8 byte sequence from index 2");
}

TEST(SecretCrypto, StoringWithoutAKeyIsRefused) {
  auto refused = secret_crypto::encrypt_for_storage("private key", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, secret_crypto::kNoKeyMessage);
  EXPECT_EQ(refused.error().message.find("private key"), std::string::npos);

  auto key = key_of("jwt-secret");
  auto stored = secret_crypto::encrypt_for_storage("private key", key).value();
  EXPECT_TRUE(secret_crypto::is_encrypted(stored));
  EXPECT_EQ(secret_crypto::decrypt_secret(stored, key).value(), "private key");
}

// ---- passwords ---------------------------------------------------------------------------------

TEST(Password, HashesWithTheServersParametersAndVerifies) {
  auto phc = password::hash_password("correct horse").value();
  EXPECT_TRUE(phc.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << phc;
  // 16-byte salt and 32-byte output in unpadded base64: 22 and 43 characters.
  auto salt_start = phc.find('$', 30) + 1;
  auto hash_start = phc.find('$', salt_start) + 1;
  EXPECT_EQ(hash_start - salt_start - 1, 22u);
  EXPECT_EQ(phc.size() - hash_start, 43u);

  EXPECT_TRUE(password::verify_password("correct horse", phc).value());
  EXPECT_FALSE(password::verify_password("correct horse ", phc).value());  // no trimming
  EXPECT_FALSE(password::verify_password("", phc).value());
  EXPECT_NE(phc, password::hash_password("correct horse").value());  // fresh salt
}

TEST(Password, VerifiesHashesMadeElsewhereWithTheirOwnParameters) {
  // Made by the reference argon2 command-line tool.
  EXPECT_TRUE(password::verify_password(
                  "correct horse", "$argon2id$v=19$m=256,t=1,p=1$c2FsdHNhbHRzYWx0MTZi$MqZxr1758U1G636nz207Gon9n4aigE0bTj8T+eHqCh4")
                  .value());
  EXPECT_TRUE(password::verify_password(
                  "correct horse", "$argon2i$v=19$m=256,t=1,p=1$c2FsdHNhbHRzYWx0MTZi$P62jHYWrDoGZUAFFXpFszeZd6oCMiUHD+yvGr9NrScQ")
                  .value());
  EXPECT_FALSE(password::verify_password(
                   "wrong horse", "$argon2id$v=19$m=256,t=1,p=1$c2FsdHNhbHRzYWx0MTZi$MqZxr1758U1G636nz207Gon9n4aigE0bTj8T+eHqCh4")
                   .value());
}

TEST(Password, UnparsableHashesAreErrorsNotMatches) {
  for (std::string_view phc : {"", "plaintext", "$2b$12$abcdefghijklmnopqrstuv", "$argon2id$garbage",
                               "$argon2id$v=19$m=256,t=1,p=1$c2FsdA"}) {
    auto r = password::verify_password("anything", phc);
    EXPECT_FALSE(r) << phc;
  }
}

// ---- user names --------------------------------------------------------------------------------

TEST(Utf8, UserNamesAreTrimmedAndLowerCasedByUnicodeRules) {
  struct Case {
    std::string_view input, expected;
  } cases[] = {
      {"  Admin  ", "admin"},
      {"\t\r\nAdmin\xc2\xa0", "admin"},              // tab, line break and no-break space
      {"\xe3\x80\x80" "Bob\xe2\x80\x83", "bob"},     // ideographic space, em space
      {"  \t ", ""},
      {"Ann Marie", "ann marie"},                    // inner space stays
      {"\xc3\x84RGER", "\xc3\xa4rger"},              // Ä -> ä
      {"\xd0\x98\xd0\x92\xd0\x90\xd0\x9d", "\xd0\xb8\xd0\xb2\xd0\xb0\xd0\xbd"},  // ИВАН -> иван
      {"\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82"},  // ΟΔΟΣ -> οδος, final sigma
      {"\xce\xa3\xce\x91", "\xcf\x83\xce\xb1"},      // ΣΑ -> σα
      {"\xc4\xb0z", "i\xcc\x87z"},                   // İ -> i + combining dot
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::normalize_username(c.input), c.expected) << c.input;
}
