// The TOTP pieces: base32 both ways with its strict alphabet, the RFC 6238 reference codes, the
// one-step window on either side, and the key URI.
#include <gtest/gtest.h>

#include <string>

#include "auth/totp.hpp"
#include "core/crypto.hpp"

namespace quorindale::totp {
namespace {

TEST(Totp, Base32) {
  const std::string text = "12345678901234567890";
  EXPECT_EQ(base32_encode(crypto::as_bytes(text)), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  auto decoded = base32_decode("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::string(crypto::as_text(*decoded)), text);
  EXPECT_EQ(base32_decode("MZXW6")->size(), 3u);  // "foo": 25 bits give 3 whole bytes
  EXPECT_EQ(base32_decode("")->size(), 0u);
  for (const char* bad : {"gezdgnbv", "GEZD GNBV", "GE=ZDGNB", "GEZDGNB1", "MZXW6==="}) {
    EXPECT_FALSE(base32_decode(bad)) << bad;
  }
}

TEST(Totp, ReferenceCodesAndWindow) {
  const std::string secret = "12345678901234567890";
  auto bytes = crypto::as_bytes(secret);
  // RFC 6238 appendix B (SHA-1), last six digits.
  EXPECT_EQ(code_at_step(bytes, 59 / 30), "287082");
  EXPECT_EQ(code_at_step(bytes, 1111111109 / 30), "081804");
  EXPECT_EQ(code_at_step(bytes, 1234567890 / 30), "005924");
  const std::int64_t t = 1234567890;
  const std::int64_t s = t / 30;
  EXPECT_EQ(matching_step(bytes, code_at_step(bytes, s), t), s);
  EXPECT_EQ(matching_step(bytes, code_at_step(bytes, s - 1), t), s - 1);
  EXPECT_EQ(matching_step(bytes, code_at_step(bytes, s + 1), t), s + 1);
  EXPECT_FALSE(matching_step(bytes, code_at_step(bytes, s + 2), t));
  EXPECT_FALSE(matching_step(bytes, code_at_step(bytes, s - 2), t));
  // Below 30 seconds there is no step -1.
  EXPECT_EQ(matching_step(bytes, code_at_step(bytes, 0), 10), 0);
  const std::string code = code_at_step(bytes, s);
  for (const std::string& bad : {code + "0", code.substr(1), " " + code.substr(1), code.substr(0, 3) + "-" + code.substr(4),
                                 std::string("+") + code.substr(1)}) {
    EXPECT_FALSE(matching_step(bytes, bad, t)) << bad;
  }
}

TEST(Totp, KeyUri) {
  EXPECT_EQ(key_uri("jo ann é", "ABC").value(), "otpauth://totp/Quorindale:jo%20ann%20%C3%A9?secret=ABC&issuer=Quorindale");
  auto refused = key_uri("a:b", "ABC");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Account name cannot contain ':', found in \"a:b\"");
  auto png = qr_png("otpauth://totp/Quorindale:x?secret=ABC&issuer=Quorindale");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->substr(1, 3), "PNG");
}

}  // namespace
}  // namespace quorindale::totp
