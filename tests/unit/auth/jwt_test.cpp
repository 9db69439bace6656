/*
 * Checks the issuing and decoding of signed access tokens: the exact bytes and claims of a token,
 * its expiry rules, and the kind and text of each refusal. Tests either issue a token through the
 * api functions or build one by hand with make_token and payload_with, then pass it to
 * decode_jwt_claims under a clock frozen near kNow. Two tests leave the clock out and exchange
 * tokens with PyJWT through a shell, so they need /usr/bin/python3 with that module. The tests
 * share only constants and helper functions, so they can run in any order.
 */
#include "auth/jwt.hpp"
#include "state/config.hpp"
#include "core/crypto.hpp"
#include "entity/user.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <chrono>

using namespace quorindale;
using namespace std::chrono;

// Everything of this file in its own namespace: the unity build compiles it with other test files.
namespace jwt_test {

// Signs and verifies in nearly every test. It is also placed between single quotes on a shell
// command line, so it must not contain a single quote.
constexpr std::string_view kSecret = "test-jwt-secret";

// The admin flag and token version (true, 3) differ from what payload_with writes (false, 1). The
// id, name, flag and version are repeated literally in the payload regex of the first test, so
// change them together.
api::TokenUser alice() {
  return {Uuid::parse("6f1c1d2e-3a4b-4c5d-8e9f-a0b1c2d3e4f5").value(), "alice", true, 3};
}

// Captures the instant by value, so the returned clock stays valid after the argument is gone and
// gives the same time on every call.
Clock fixed(Timestamp t) {
  return [t] { return t; };
}

// Builds an instant from Unix seconds plus microseconds: at(kNow, 500000) is half a second after
// kNow.
Timestamp at(std::int64_t seconds, std::int64_t micros = 0) { return Timestamp(std::chrono::microseconds(seconds * 1000000 + micros)); }

// Signs any header and payload text, for tokens the issuer would never make.
std::string make_token(std::string_view header, std::string_view payload, std::string_view key = kSecret) {
  // The signature covers the encoded header and payload joined by a dot, not the raw JSON, so msg
  // must be complete before it is signed.
  std::string msg = crypto::base64url_encode(crypto::as_bytes(header)) + "." +
                    crypto::base64url_encode(crypto::as_bytes(payload));
  return msg + "." + crypto::base64url_encode(crypto::hmac_sha256(crypto::as_bytes(key), crypto::as_bytes(msg)));
}

// Same member order as the header the issuer writes, which the first test compares as text.
constexpr std::string_view kHs256 = R"({"typ":"JWT","alg":"HS256"})";
// Several tests spell out dates and second counts derived from this instant, such as 1767409200
// for 24 hours later, so moving it means recomputing them.
constexpr std::int64_t kNow = 1767322800;  // 2026-01-02T03:00:00Z

// The extra text goes in just before the closing brace and must bring its own leading comma:
// ,"aud":5 gives ..."iat":1767322800,"aud":5}. The default expiry is an hour after kNow, so a
// refusal then has some cause other than age.
std::string payload_with(std::string_view extra, std::int64_t exp = kNow + 3600) {
  return R"({"sub":"6f1c1d2e-3a4b-4c5d-8e9f-a0b1c2d3e4f5","username":"alice","is_global_admin":false,)"
         R"("token_version":1,"exp":)" +
         std::to_string(exp) + R"(,"iat":)" + std::to_string(kNow) + std::string(extra) + "}";
}

// Decodes one dot-separated part, 0 for the header and 1 for the payload. The token must have at
// least index dots: a failed find returns npos, and adding 1 wraps start back to 0.
std::string part_text(const std::string& token, int index) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = token.find('.', start) + 1;
  auto end = token.find('.', start);
  // The last part has no dot after it, so npos is passed on as the length and substr runs to the
  // end of the token.
  auto decoded = crypto::base64url_decode(token.substr(start, end == std::string::npos ? std::string::npos : end - start));
  return std::string(crypto::as_text(decoded.value()));
}

// Runs a shell command and returns its standard output. Failures are reported inside the returned
// text, so a caller that compares or prints the output sees them without a separate error path.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return "popen failed";
  std::array<char, 512> buf;
  while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
  // A nonzero status is appended even when the output looks right, so a script that prints the
  // expected text and then fails still breaks an exact comparison.
  int status = pclose(p);
  if (status != 0) out += "\n(exit status " + std::to_string(status) + ")";
  return out;
}


TEST(AccessToken, IsAnHs256TokenWithTheClaimsInOrder) {
  auto issued = api::issue_access_token(kSecret, 24, alice(), fixed(at(kNow))).value();
  EXPECT_EQ(part_text(issued.token, 0), R"({"typ":"JWT","alg":"HS256"})");
  const std::string payload = part_text(issued.token, 1);
  // regex_match must cover the whole payload, so this fixes member order, the absence of
  // whitespace and the absence of further members. The jti pattern is that of a version 4 UUID: a
  // 4 opens the third group and one of 8, 9, a or b the fourth.
  EXPECT_TRUE(std::regex_match(
      payload, std::regex(R"(\{"sub":"6f1c1d2e-3a4b-4c5d-8e9f-a0b1c2d3e4f5","username":"alice","is_global_admin":true,)"
                          R"("token_version":3,"exp":1767409200,"iat":1767322800,"requires_2fa":false,)"
                          R"("jti":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\})")))
      << payload;
  EXPECT_EQ(issued.expires_at, "2026-01-03T03:00:00+00:00");

  auto claims = api::decode_jwt_claims(issued.token, kSecret, fixed(at(kNow + 10))).value();
  EXPECT_EQ(claims.sub, "6f1c1d2e-3a4b-4c5d-8e9f-a0b1c2d3e4f5");
  EXPECT_EQ(claims.username, "alice");
  EXPECT_TRUE(claims.is_global_admin);
  EXPECT_EQ(claims.token_version, 3);
  EXPECT_EQ(claims.exp, kNow + 24 * 3600);
  EXPECT_EQ(claims.iat, kNow);
  EXPECT_FALSE(claims.requires_2fa);
  // The id has 36 characters and is followed only by a quote and a brace, so it starts 38 from the
  // end. This ties the decoded jti to the one in the payload text.
  EXPECT_EQ(payload.find(claims.jti), payload.size() - 38);
}

TEST(AccessToken, VerifiesInAnIndependentJwtLibrary) {
  // A real clock here: PyJWT checks the expiry against its own.
  auto user = alice();
  user.username = "al\"ice \xc3\xa9";  // quoting and non-ASCII survive the round trip
  auto issued = api::issue_access_token(kSecret, 1, user).value();
  // The script is passed to the shell between single quotes, so it must use double quotes only.
  // With python3 -c, sys.argv[1] is the token and sys.argv[2] the secret.
  const std::string script =
      "import jwt, json, sys\n"
      "tok = sys.argv[1]\n"
      "assert jwt.get_unverified_header(tok) == {\"typ\": \"JWT\", \"alg\": \"HS256\"}\n"
      "c = jwt.decode(tok, sys.argv[2], algorithms=[\"HS256\"])\n"
      "print(json.dumps(list(c.keys())))\n"
      "print(json.dumps(c[\"username\"]), c[\"is_global_admin\"], c[\"token_version\"], c[\"exp\"] - c[\"iat\"], c[\"requires_2fa\"])\n"
      "try:\n"
      "    jwt.decode(tok, \"another secret\", algorithms=[\"HS256\"])\n"
      "    print(\"accepted under another secret\")\n"
      "except jwt.InvalidSignatureError:\n"
      "    print(\"refused under another secret\")\n";
  // Debian's interpreter, which carries python3-jwt; the token and secret are plain ASCII.
  std::string out = run("/usr/bin/python3 -c '" + script + "' '" + issued.token + "' '" + std::string(kSecret) + "' 2>&1");
  // json.dumps keeps the key order of the payload and escapes non-ASCII characters, so the
  // expected text is plain ASCII. One hour of lifetime gives the 3600.
  EXPECT_EQ(out,
            "[\"sub\", \"username\", \"is_global_admin\", \"token_version\", \"exp\", \"iat\", \"requires_2fa\", \"jti\"]\n"
            "\"al\\\"ice \\u00e9\" True 3 3600 False\n"
            "refused under another secret\n");
}

TEST(AccessToken, AcceptsTokensSignedByAnIndependentJwtLibrary) {
  // end="" matters: print would otherwise add a newline, which would become part of the token's
  // signature. The sub here is not a UUID, and decoding is expected to take it all the same.
  const std::string script =
      "import jwt, sys, time\n"
      "print(jwt.encode({\"sub\": \"abc\", \"username\": \"bob\", \"is_global_admin\": False, \"token_version\": 7,"
      " \"exp\": int(time.time()) + 600, \"iat\": int(time.time())}, sys.argv[1], algorithm=\"HS256\"), end=\"\")\n";
  std::string token = run("/usr/bin/python3 -c '" + script + "' '" + std::string(kSecret) + "' 2>&1");
  // No clock is passed because the script took iat and exp from the real time. If Python failed,
  // its error text stands in for the token and appears in the assertion message below.
  auto claims = api::decode_jwt_claims(token, kSecret);
  ASSERT_TRUE(claims) << token << " " << claims.error().description;
  EXPECT_EQ(claims->username, "bob");
  EXPECT_EQ(claims->token_version, 7);
  EXPECT_FALSE(claims->requires_2fa);  // absent means a full token
  EXPECT_EQ(claims->jti, "");          // a token without an id of its own still reads
}

TEST(AccessToken, PendingTokenLivesFiveMinutesAndSaysSo) {
  auto issued = api::issue_pending_token(kSecret, alice(), fixed(at(kNow))).value();
  auto claims = api::decode_jwt_claims(issued.token, kSecret, fixed(at(kNow))).value();
  EXPECT_TRUE(claims.requires_2fa);
  EXPECT_EQ(claims.exp - claims.iat, 300);
  EXPECT_EQ(issued.expires_at, "2026-01-02T03:05:00+00:00");
}

// The claim holds whole seconds while the text form keeps the fraction: 500000 microseconds print
// as .500 and 123456 as .123456, so three digits or six depending on the value.
TEST(AccessToken, ExpiresAtKeepsTheFractionThatExpDrops) {
  auto issued = api::issue_access_token(kSecret, 24, alice(), fixed(at(kNow, 500000))).value();
  auto claims = api::decode_jwt_claims(issued.token, kSecret, fixed(at(kNow))).value();
  EXPECT_EQ(claims.exp, kNow + 86400);
  EXPECT_EQ(issued.expires_at, "2026-01-03T03:00:00.500+00:00");
  auto micro = api::issue_access_token(kSecret, 24, alice(), fixed(at(kNow, 123456))).value();
  EXPECT_EQ(micro.expires_at, "2026-01-03T03:00:00.123456+00:00");
}

// User, secret and instant are the same throughout, so within one kind only the random jti can
// tell two tokens apart. Ids are collected separately because an access and a pending token would
// differ as text even if they shared one.
TEST(AccessToken, NoTwoTokensAreAlikeEvenForOneUserAtOneInstant) {
  std::set<std::string> tokens, ids;
  for (int i = 0; i < 50; ++i) {
    for (auto issued : {api::issue_access_token(kSecret, 24, alice(), fixed(at(kNow))),
                        api::issue_pending_token(kSecret, alice(), fixed(at(kNow)))}) {
      tokens.insert(issued.value().token);
      ids.insert(api::decode_jwt_claims(issued.value().token, kSecret, fixed(at(kNow))).value().jti);
    }
  }
  // 50 rounds of two tokens each; a set drops duplicates, so one repeat would leave 99.
  EXPECT_EQ(tokens.size(), 100u);
  EXPECT_EQ(ids.size(), 100u);
}

TEST(AccessToken, ExpiryHasSixtySecondsOfLeeway) {
  // This token expires exactly at kNow, so the clock offsets below are seconds past expiry: 60 is
  // still accepted and 61 is not.
  auto token = make_token(kHs256, payload_with("", kNow));
  EXPECT_TRUE(api::decode_jwt_claims(token, kSecret, fixed(at(kNow + 60))));
  auto late = api::decode_jwt_claims(token, kSecret, fixed(at(kNow + 61)));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, api::JwtErrorKind::Expired);
  EXPECT_EQ(late.error().description, "ExpiredSignature");

  // A zero lifetime: exp equals iat, and the leeway still admits it for a minute.
  auto zero = api::issue_access_token(kSecret, 0, alice(), fixed(at(kNow))).value();
  auto claims = api::decode_jwt_claims(zero.token, kSecret, fixed(at(kNow + 60))).value();
  EXPECT_EQ(claims.exp, claims.iat);
  EXPECT_FALSE(api::decode_jwt_claims(zero.token, kSecret, fixed(at(kNow + 61))));
}

TEST(AccessToken, EmptySecretNeverSignsOrVerifies) {
  auto issued = api::issue_access_token("", 24, alice(), fixed(at(kNow)));
  ASSERT_FALSE(issued);
  EXPECT_EQ(issued.error().message, "Token generation failed");
  EXPECT_FALSE(api::issue_pending_token("", alice(), fixed(at(kNow))));

  // Signed with the very secret that decoding gets, so comparing signatures alone would find a
  // match; the refusal has to come from a check on the secret itself.
  auto token = make_token(kHs256, payload_with(""), "");
  auto decoded = api::decode_jwt_claims(token, "", fixed(at(kNow)));
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().kind, api::JwtErrorKind::Signature);
}

TEST(AccessToken, UnrepresentableExpiryFailsToIssue) {
  // A number of hours this large cannot be turned into seconds in 64 bits, so issuing must report
  // an error rather than wrap around to a plausible expiry.
  auto issued = api::issue_access_token(kSecret, std::numeric_limits<std::uint64_t>::max(), alice(), fixed(at(kNow)));
  ASSERT_FALSE(issued);
  EXPECT_EQ(issued.error().message, "Token generation failed");
  // The last hour that still fits before year 10000 works.
  EXPECT_TRUE(api::issue_access_token(kSecret, (253402300799 - kNow) / 3600, alice(), fixed(at(kNow))));
  // The division gives 69898604 hours with 3599 seconds left over, so one more hour lands on
  // 253402300800, one second past the end of year 9999.
  EXPECT_FALSE(api::issue_access_token(kSecret, (253402300799 - kNow) / 3600 + 1, alice(), fixed(at(kNow))));
}

// The cases also fix which check wins when a token has several faults. A broken header in front of
// an otherwise valid token reports the header, not the signature that no longer matches, and
// payloads with missing or mistyped claims report JSON errors even where exp is 1, long expired.
TEST(AccessToken, RefusedTokensGetTheirKindAndDescription) {
  auto valid = api::issue_access_token(kSecret, 1, alice(), fixed(at(kNow))).value().token;
  std::string tampered_sig = valid;
  // Swaps in B when the last character is already A, so the token text changes in either case.
  tampered_sig.back() = tampered_sig.back() == 'A' ? 'B' : 'A';
  auto header_of = [&](const std::string& t) { return t.substr(0, t.find('.')); };
  // Payload and signature with the leading dot, ready to be put behind a damaged header.
  std::string rest_of_valid = valid.substr(valid.find('.'));

  using K = api::JwtErrorKind;
  // Columns in the expected texts count characters of the decoded JSON: {"typ":"JWT"} is 13 long,
  // so its missing field is reported at column 13, the closing brace. Editing such a literal
  // shifts the number. In the base64 case, 42 is the ASCII code of the asterisk, found at offset 1
  // of a*b.
  struct Case {
    std::string name, token;
    K kind;
    std::string description;  // exact, or a prefix when it ends in "*"
  } cases[] = {
      {"no dot", "abc", K::Malformed, "InvalidToken"},
      {"one dot", "abc.def", K::Malformed, "InvalidToken"},
      {"empty", "", K::Malformed, "InvalidToken"},
      {"header not base64", "a*b" + rest_of_valid, K::Encoding, "Base64 error: Invalid symbol 42, offset 1."},
      {"padded header", header_of(valid) + "=" + rest_of_valid, K::Encoding, "Base64 error: *"},
      {"header not json", crypto::base64url_encode(crypto::as_bytes("nope")) + rest_of_valid, K::Json, "JSON error: *"},
      {"alg none", make_token(R"({"alg":"none"})", payload_with("")), K::Json,
       "JSON error: unknown variant `none`, expected one of `HS256`, *"},
      {"alg missing", make_token(R"({"typ":"JWT"})", payload_with("")), K::Json,
       "JSON error: missing field `alg` at line 1 column 13"},
      {"HS512", make_token(R"({"typ":"JWT","alg":"HS512"})", payload_with("")), K::Algorithm, "InvalidAlgorithm"},
      {"RS256", make_token(R"({"alg":"RS256"})", payload_with("")), K::Algorithm, "InvalidAlgorithm"},
      {"bad signature", tampered_sig, K::Signature, "InvalidSignature"},
      {"other secret", make_token(kHs256, payload_with(""), "other"), K::Signature, "InvalidSignature"},
      {"missing sub", make_token(kHs256, R"({"username":"a","is_global_admin":false,"token_version":1,"exp":1,"iat":1})"),
       K::Json, "JSON error: missing field `sub` at line 1 column 74"},
      {"first missing in order", make_token(kHs256, R"({"sub":"x","iat":1})"), K::Json,
       "JSON error: missing field `username` at line 1 column 19"},
      {"exp as float", make_token(kHs256, R"({"sub":"x","username":"a","is_global_admin":false,"token_version":1,"exp":1.5e9,"iat":1})"),
       K::Json, "JSON error: invalid type: floating point `1500000000.0`, expected i64*"},
      {"exp with decimal point",
       make_token(kHs256, R"({"sub":"x","username":"a","is_global_admin":false,"token_version":1,"exp":1800000000.0,"iat":1})"),
       K::Json, "JSON error: invalid type: floating point `1800000000.0`, expected i64*"},
      {"token_version beyond i32",
       make_token(kHs256, R"({"sub":"x","username":"a","is_global_admin":false,"token_version":2147483648,"exp":1,"iat":1})"),
       K::Json, "JSON error: invalid value: integer `2147483648`, expected i32*"},
      {"flag as string", make_token(kHs256, payload_with(R"(,"requires_2fa":"false")")), K::Json,
       "JSON error: invalid type: string \"false\", expected a boolean*"},
      {"null flag", make_token(kHs256, payload_with(R"(,"requires_2fa":null)")), K::Json,
       "JSON error: invalid type: null, expected a boolean*"},
      {"null sub", make_token(kHs256, R"({"sub":null,"username":"a","is_global_admin":false,"token_version":1,"exp":1,"iat":1})"),
       K::Json, "JSON error: invalid type: null, expected a string*"},
      {"duplicate member", make_token(kHs256, payload_with(R"(,"username":"root")")), K::Json,
       "JSON error: duplicate field `username`*"},
      {"payload not an object", make_token(kHs256, "\"claims\""), K::Json,
       "JSON error: invalid type: string \"claims\", expected struct Claims*"},
      {"trailing characters", make_token(kHs256, payload_with("") + " x"), K::Json, "JSON error: trailing characters*"},
      {"negative exp", make_token(kHs256, payload_with("", -5)), K::MissingExp, "Missing required claim: exp"},
      {"expired", make_token(kHs256, payload_with("", kNow - 3600)), K::Expired, "ExpiredSignature"},
      {"aud text", make_token(kHs256, payload_with(R"(,"aud":"quorindale")")), K::Audience, "InvalidAudience"},
      {"aud list", make_token(kHs256, payload_with(R"(,"aud":["a","b"])")), K::Audience, "InvalidAudience"},
  };
  for (const auto& c : cases) {
    auto r = api::decode_jwt_claims(c.token, kSecret, fixed(at(kNow)));
    // Ends the whole test at the first token that is accepted, since reading an error from a
    // successful result below would make no sense.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().description;
    // The star is only a marker of this table, so it is cut off before the prefix is compared.
    if (c.description.ends_with("*")) {
      EXPECT_TRUE(r.error().description.starts_with(c.description.substr(0, c.description.size() - 1)))
          << c.name << ": " << r.error().description;
    } else {
      EXPECT_EQ(r.error().description, c.description) << c.name;
    }
    // An error text must not repeat the token. Searching for an empty string always succeeds at
    // position 0, so the empty case looks for a control character instead.
    EXPECT_EQ(r.error().description.find(c.token.empty() ? "\x01" : c.token), std::string::npos) << c.name;
  }
}

TEST(AccessToken, ExtraMembersAndAnAudienceOfOtherTypesAreIgnored) {
  // An aud that is a number is ignored here, while the refusal table expects a string or a list of
  // strings to be rejected.
  for (std::string_view extra : {R"(,"role":"admin")", R"(,"aud":5)", R"(,"nested":{"a":[1,{"b":null}]})",
                                 R"(,"requires_2fa":true)"}) {
    auto r = api::decode_jwt_claims(make_token(kHs256, payload_with(extra)), kSecret, fixed(at(kNow)));
    ASSERT_TRUE(r) << extra << ": " << r.error().description;
    EXPECT_EQ(r->username, "alice");
    // Shows that the one extra member with a known name is really read, while the others leave the
    // flag at its default of false.
    EXPECT_EQ(r->requires_2fa, extra == R"(,"requires_2fa":true)");
  }
  // Header members besides alg decide nothing.
  auto r = api::decode_jwt_claims(make_token(R"({"alg":"HS256","typ":"whatever","kid":"k1"})", payload_with("")), kSecret,
                                  fixed(at(kNow)));
  EXPECT_TRUE(r);
}

// Uses the overloads that take the settings and a database row, and checks that secret, lifetime,
// version and admin flag come from those two arguments.
TEST(AccessToken, IssuesFromTheAuthSettingsAndTheUserRow) {
  config::AuthConfig auth;
  auth.jwt_secret = std::string(kSecret);
  auth.jwt_expiration_hours = 2;
  entity::User row;
  row.id = alice().id;
  row.username = "alice";
  row.is_global_admin = false;
  row.token_version = 9;
  auto claims = api::decode_jwt_claims(api::issue_access_token(auth, row, fixed(at(kNow))).value().token, kSecret,
                                       fixed(at(kNow)))
                    .value();
  EXPECT_EQ(claims.exp - claims.iat, 7200);
  EXPECT_EQ(claims.token_version, 9);
  EXPECT_FALSE(claims.is_global_admin);
  auto pending = api::decode_jwt_claims(api::issue_pending_token(auth, row, fixed(at(kNow))).value().token, kSecret,
                                        fixed(at(kNow)))
                     .value();
  EXPECT_TRUE(pending.requires_2fa);
  auth.jwt_secret.clear();
  EXPECT_FALSE(api::issue_access_token(auth, row, fixed(at(kNow))));

  // A lifetime far past a century, as configured, gives a token of a century rather than failing.
  auto config = config::read_config_str(
      "[server]\n[database]\nurl = \"u\"\n[auth]\nadmin_username = \"a\"\nadmin_password_hash = \"\"\n"
      "jwt_secret = \"" + std::string(kSecret) + "\"\njwt_expiration_hours = 100000000\n");
  // 100000000 hours is more than 11000 years, beyond the year 9999 limit tested above, so issuing
  // can only succeed if the lifetime is capped on the way.
  ASSERT_TRUE(config) << config.error().text;
  auto issued = api::issue_access_token(*config->auth, row, fixed(at(kNow)));
  ASSERT_TRUE(issued) << issued.error().message;
  // The century is 36525 days, counting a leap day every fourth year. The calendar has none in
  // 2100, so the result falls on January 3 rather than January 2.
  EXPECT_EQ(issued->expires_at, "2126-01-03T03:00:00+00:00");
  auto century = api::decode_jwt_claims(issued->token, kSecret, fixed(at(kNow))).value();
  // 36525 days of 24 hours are 876600 hours. The 64-bit literal keeps the product, about 3.16
  // billion seconds, from overflowing a 32-bit int.
  EXPECT_EQ(century.exp - century.iat, std::int64_t{876600} * 3600);
}

}  // namespace jwt_test
