/*
 * Issues and checks JSON Web Tokens signed with HS256. The issuing functions all end in one
 * routine that checks the expiry range, writes the claims and signs header and payload with the
 * secret. Decoding splits the token at its dots, reads the header, compares the signature, and
 * only then parses the claims and tests expiry and audience. Header and claims go through a strict
 * one-pass JSON reader that hands top-level members to callbacks and reports errors with line and
 * column. Time comes from the clock passed in.
 */
#include "api/jwt.hpp"

#include "config.hpp"
#include "entity/user.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <charconv>
#include <functional>
#include <optional>
#include <set>

#include "core/crypto.hpp"
#include "core/utf8.hpp"
#include "logging.hpp"

namespace quorindale::api {

namespace {

constexpr std::string_view kLogTarget = "quorindale_server::api::jwt_auth";

std::shared_ptr<spdlog::logger> logger() { return logging::logger(kLogTarget); }

// ---- a small strict JSON reader for the header and the claims ---------------------------------
// Token parts are tiny and read on every request; this reader checks the whole grammar, keeps the
// position for its messages, and hands the top-level members of one object to a callback with
// enough of their value to type-check them.

enum class JType { Null, Bool, Integer, Float, String, Array, Object };

// What the reader keeps of a value. Numbers stay as written, so the range check is left to
// read_int(), which knows the target type. The contents of nested arrays and objects are checked
// for syntax and then dropped.
struct JValue {
  JType type = JType::Null;
  bool boolean = false;
  std::string text;  // decoded string, or the number as written
  // Meaningful only for an array, and true for an empty one.
  bool array_of_strings = true;
};

// Describes a value for an "invalid type" message. Strings are serialised as JSON again, so quotes
// and control characters inside them appear escaped.
std::string unexpected(const JValue& v) {
  switch (v.type) {
    case JType::Null: return "null";
    case JType::Bool: return fmt::format("boolean `{}`", v.boolean ? "true" : "false");
    case JType::Integer: return fmt::format("integer `{}`", v.text);
    case JType::Float: return fmt::format("floating point `{}`", v.text);
    case JType::String: return fmt::format("string {}", boost::json::serialize(boost::json::string_view(v.text)));
    case JType::Array: return "sequence";
    case JType::Object: return "map";
  }
  return "value";
}

struct ReadError {
  std::string message;
};

// A single-use parser: pos_ only moves forward, and s_ is a view, so the text must outlive the
// reader. Each parse function returns nothing on success or the first error, which callers pass
// straight up.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // Reads one object; `member(key, value)` returns an error text (without position) to stop.
  // `finish()` runs after the closing brace, for the missing-member checks.
  std::optional<ReadError> read_object(std::string_view expecting,
                                       const std::function<std::optional<std::string>(const std::string&, const JValue&)>& member,
                                       const std::function<std::optional<std::string>()>& finish) {
    // The whole text is checked first, which lets parse_string() copy bytes from 0x80 upwards
    // without looking at them again. The position is set just past the valid part, so the column
    // names the first bad byte.
    if (auto bad = utf8::validate(s_)) {
      pos_ = bad->valid_up_to + 1;
      return error("invalid unicode code point");
    }
    skip_ws();
    if (pos_ >= s_.size()) return error("EOF while parsing a value");
    if (s_[pos_] != '{') {
      JValue v;
      // The value is parsed in full before its type is refused, so broken JSON is reported as a
      // syntax error and only well-formed JSON, such as [1], as the wrong type.
      if (auto e = parse_value(v, 0)) return e;
      return error(fmt::format("invalid type: {}, expected {}", unexpected(v), expecting));
    }
    std::set<std::string> seen;
    auto on_member = [&](const std::string& key, const JValue& v) -> std::optional<ReadError> {
      if (!seen.insert(key).second) return error(fmt::format("duplicate field `{}`", key));
      if (auto e = member(key, v)) return error(*e);
      return std::nullopt;
    };
    // The top-level object counts as depth 1. The callback gets only its members, because
    // parse_value() passes nullptr for nested objects; duplicate keys inside those are therefore
    // not looked for.
    if (auto e = parse_object(1, on_member)) return e;
    if (auto e = finish()) return error(*e);
    skip_ws();
    // Only whitespace may follow the object. Stepping over the first extra character makes the
    // reported column include it.
    if (pos_ < s_.size()) {
      ++pos_;
      return error("trailing characters");
    }
    return std::nullopt;
  }

 private:
  static constexpr int kMaxDepth = 128;

  // Returns a NUL at the end of the text, but a NUL byte in the input looks the same. Where the
  // end needs its own message, the code compares pos_ with the size instead.
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }

  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  ReadError error(std::string_view what) const {
    std::size_t line = 1, col = 0;
    for (std::size_t i = 0; i < pos_ && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        col = 0;
      } else {
        ++col;
      }
    }
    return ReadError{fmt::format("{} at line {} column {}", what, line, col)};
  }

  // Expects the depth of the enclosing container and passes depth + 1 to an array or object, where
  // the limit is tested. That bounds the recursion, and with it the stack a deeply nested token
  // can use.
  std::optional<ReadError> parse_value(JValue& out, int depth) {
    skip_ws();
    if (pos_ >= s_.size()) return error("EOF while parsing a value");
    char c = s_[pos_];
    switch (c) {
      case 'n': out.type = JType::Null; return literal("null");
      case 't': out.type = JType::Bool; out.boolean = true; return literal("true");
      case 'f': out.type = JType::Bool; out.boolean = false; return literal("false");
      case '"': out.type = JType::String; return parse_string(out.text);
      case '[': out.type = JType::Array; return parse_array(out, depth + 1);
      case '{': out.type = JType::Object; return parse_object(depth + 1, nullptr);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out);
        ++pos_;
        return error("expected value");
    }
  }

  // Also matches the first letter again, which the caller has only looked at, so pos_ ends just
  // after the word.
  std::optional<ReadError> literal(std::string_view word) {
    for (char w : word) {
      if (pos_ >= s_.size()) return error("EOF while parsing a value");
      if (s_[pos_] != w) {
        ++pos_;
        return error("expected ident");
      }
      ++pos_;
    }
    return std::nullopt;
  }

  std::optional<ReadError> parse_number(JValue& out) {
    std::size_t start = pos_;
    bool is_float = false;
    if (peek() == '-') ++pos_;
    // A leading zero ends the integer part. For 01 the number read is 0, and the 1 left over makes
    // the enclosing object or array fail on a missing comma.
    if (peek() == '0') {
      ++pos_;
    } else if (peek() >= '1' && peek() <= '9') {
      while (peek() >= '0' && peek() <= '9') ++pos_;
    } else {
      ++pos_;
      return error("invalid number");
    }
    if (peek() == '.') {
      is_float = true;
      ++pos_;
      if (!(peek() >= '0' && peek() <= '9')) {
        ++pos_;
        return error("invalid number");
      }
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      // Any fraction or exponent makes the number a Float, even 1.0 or 1e3, and read_int() then
      // refuses it.
      is_float = true;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!(peek() >= '0' && peek() <= '9')) {
        ++pos_;
        return error("invalid number");
      }
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    out.type = is_float ? JType::Float : JType::Integer;
    out.text = std::string(s_.substr(start, pos_ - start));
    return std::nullopt;
  }

  // Reads exactly four hex digits, shifting each in from the right: 00e9 gives 0xE9. Upper and
  // lower case are both accepted.
  std::optional<ReadError> hex4(std::uint32_t& cp) {
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= s_.size()) return error("EOF while parsing a string");
      char h = s_[pos_++];
      int v = (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
      if (v < 0) return error("invalid escape");
      cp = (cp << 4) | static_cast<std::uint32_t>(v);
    }
    return std::nullopt;
  }

  std::optional<ReadError> parse_string(std::string& out) {
    ++pos_;  // opening quote
    out.clear();
    while (true) {
      if (pos_ >= s_.size()) return error("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[pos_++]);
      if (c == '"') return std::nullopt;
      // JSON allows control characters in a string only as escapes, so a raw newline or tab is
      // refused here.
      if (c < 0x20) return error("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (pos_ >= s_.size()) return error("EOF while parsing a string");
      char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp;
          if (auto err = hex4(cp)) return err;
          // A low surrogate is valid only as the second half of a pair, and that half is consumed
          // below, so one met here stands alone.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // Testing pos_ + 1 first keeps both lookups inside the text when it ends right after
            // the high surrogate.
            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
              return error("unexpected end of hex escape");
            }
            pos_ += 2;
            std::uint32_t low;
            if (auto err = hex4(low)) return err;
            if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          utf8::append(out, cp);
          break;
        }
        default: return error("invalid escape");
      }
    }
  }

  std::optional<ReadError> parse_array(JValue& out, int depth) {
    if (depth > kMaxDepth) return error("recursion limit exceeded");
    ++pos_;
    skip_ws();
    if (peek() == ']') {
      ++pos_;
      return std::nullopt;
    }
    while (true) {
      JValue item;
      if (auto e = parse_value(item, depth)) return e;
      // A single element of another type clears the flag for good; a nested array counts as
      // another type even if it holds only strings.
      if (item.type != JType::String) out.array_of_strings = false;
      skip_ws();
      if (pos_ >= s_.size()) return error("EOF while parsing a list");
      char c = s_[pos_++];
      if (c == ']') return std::nullopt;
      if (c != ',') return error("expected `,` or `]`");
      skip_ws();
      // Looking ahead here gives a trailing comma its own message; parse_value() would report the
      // bracket as "expected value".
      if (peek() == ']') return error("trailing comma");
    }
  }

  using MemberFn = std::function<std::optional<ReadError>(const std::string&, const JValue&)>;

  // An object from its opening brace; each member goes to `member` when one is given.
  std::optional<ReadError> parse_object(int depth, const MemberFn& member) {
    if (depth > kMaxDepth) return error("recursion limit exceeded");
    ++pos_;
    skip_ws();
    if (peek() == '}') {
      ++pos_;
      return std::nullopt;
    }
    while (true) {
      skip_ws();
      if (pos_ >= s_.size()) return error("EOF while parsing an object");
      if (s_[pos_] != '"') return error("key must be a string");
      std::string key;
      if (auto e = parse_string(key)) return e;
      skip_ws();
      if (pos_ >= s_.size()) return error("EOF while parsing an object");
      if (s_[pos_++] != ':') return error("expected `:`");
      JValue v;
      if (auto e = parse_value(v, depth)) return e;
      // The member is handed over right after its value was read, so a type error is reported at
      // the end of that value. For {"sub":1} that is column 8. An error stops the parse before
      // later members are seen.
      if (member) {
        if (auto e = member(key, v)) return e;
      }
      skip_ws();
      if (pos_ >= s_.size()) return error("EOF while parsing an object");
      char c = s_[pos_++];
      if (c == '}') return std::nullopt;
      if (c != ',') return error("expected `,` or `}`");
      skip_ws();
      if (peek() == '}') return error("trailing comma");
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// ---- typed member readers ----------------------------------------------------------------------

std::optional<std::string> read_string(const JValue& v, std::string& out) {
  if (v.type != JType::String) return fmt::format("invalid type: {}, expected a string", unexpected(v));
  out = v.text;
  return std::nullopt;
}

std::optional<std::string> read_bool(const JValue& v, bool& out) {
  if (v.type != JType::Bool) return fmt::format("invalid type: {}, expected a boolean", unexpected(v));
  out = v.boolean;
  return std::nullopt;
}

template <class Int>
std::optional<std::string> read_int(const JValue& v, Int& out, std::string_view type_name) {
  if (v.type != JType::Integer) return fmt::format("invalid type: {}, expected {}", unexpected(v), type_name);
  const char* first = v.text.data();
  const char* last = first + v.text.size();
  auto [ptr, ec] = std::from_chars(first, last, out);
  // from_chars reports a number that does not fit the target, so 2147483648 is refused for a
  // 32-bit claim instead of being wrapped.
  if (ec != std::errc() || ptr != last) {
    return fmt::format("invalid value: integer `{}`, expected {}", v.text, type_name);
  }
  return std::nullopt;
}

// Registered-claim view of the payload, read leniently after the strict read.
struct Registered {
  std::optional<std::int64_t> exp;  // present only when not negative
  // Set when aud is a string or an array holding only strings. An aud of another type, such as
  // null or a number, is ignored.
  bool has_audience = false;
};

std::optional<ReadError> read_claims(std::string_view json, Claims& claims, Registered& reg) {
  // One flag per claim. The first six follow the order of kRequired, which the closing check
  // indexes with the same number, so the two must be changed together.
  std::array<bool, 7> got{};
  Reader reader(json);
  return reader.read_object(
      "struct Claims",
      [&](const std::string& key, const JValue& v) -> std::optional<std::string> {
        if (key == "sub") {
          got[0] = true;
          return read_string(v, claims.sub);
        }
        if (key == "username") {
          got[1] = true;
          return read_string(v, claims.username);
        }
        if (key == "is_global_admin") {
          got[2] = true;
          return read_bool(v, claims.is_global_admin);
        }
        if (key == "token_version") {
          got[3] = true;
          return read_int(v, claims.token_version, "i32");
        }
        if (key == "exp") {
          got[4] = true;
          return read_int(v, claims.exp, "i64");
        }
        if (key == "iat") {
          got[5] = true;
          return read_int(v, claims.iat, "i64");
        }
        if (key == "requires_2fa") {
          got[6] = true;
          return read_bool(v, claims.requires_2fa);
        }
        if (key == "aud") reg.has_audience = v.type == JType::String || (v.type == JType::Array && v.array_of_strings);
        return std::nullopt;  // other members have no meaning here
      },
      [&]() -> std::optional<std::string> {
        // The claim requires_2fa is not in this list, so a token without it is accepted and the
        // field keeps the value it had before the read.
        static constexpr std::array<std::string_view, 6> kRequired = {"sub", "username", "is_global_admin",
                                                                      "token_version", "exp", "iat"};
        for (std::size_t i = 0; i < kRequired.size(); ++i) {
          if (!got[i]) return fmt::format("missing field `{}`", kRequired[i]);
        }
        // A negative exp parses without error but is not recorded here, so decode_jwt_claims()
        // answers it as a missing exp.
        if (claims.exp >= 0) reg.exp = claims.exp;
        return std::nullopt;
      });
}

// The JWS algorithm names a header may carry; any other text is not a valid header.
constexpr std::array<std::string_view, 12> kKnownAlgorithms = {"HS256", "HS384", "HS512", "ES256", "ES384", "RS256",
                                                               "RS384", "RS512", "PS256", "PS384", "PS512", "EdDSA"};

std::optional<ReadError> read_header(std::string_view json, std::string& alg) {
  bool got_alg = false;
  Reader reader(json);
  return reader.read_object(
      "struct Header",
      [&](const std::string& key, const JValue& v) -> std::optional<std::string> {
        if (key == "alg") {
          got_alg = true;
          if (auto e = read_string(v, alg)) return e;
          // A known name other than HS256 passes here and is refused later as an algorithm error,
          // while an unknown name is already a JSON error.
          for (auto known : kKnownAlgorithms) {
            if (alg == known) return std::nullopt;
          }
          std::string list;
          for (auto known : kKnownAlgorithms) list += fmt::format("{}`{}`", list.empty() ? "" : ", ", known);
          return fmt::format("unknown variant `{}`, expected one of {}", alg, list);
        }
        // A typ of null is treated like an absent one; otherwise it must be a string, whose
        // content is not examined.
        if (key == "typ" && v.type != JType::Null) {
          std::string ignored;
          return read_string(v, ignored);
        }
        return std::nullopt;
      },
      [&]() -> std::optional<std::string> {
        if (!got_alg) return std::string("missing field `alg`");
        return std::nullopt;
      });
}

// ---- signing -----------------------------------------------------------------------------------

constexpr std::string_view kHeaderJson = R"({"typ":"JWT","alg":"HS256"})";

// Returns the signature in its base64url form, so issuing can append it and decoding can compare
// it with the token's text directly.
std::string signature_of(std::string_view message, std::string_view key) {
  return crypto::base64url_encode(crypto::hmac_sha256(crypto::as_bytes(key), crypto::as_bytes(message)));
}

std::string claims_json(const Claims& c) {
  // User names may hold quotes or backslashes, so strings go through the JSON serialiser. The
  // numbers and booleans that fmt writes are already valid JSON.
  auto quoted = [](const std::string& s) { return boost::json::serialize(boost::json::string_view(s)); };
  return fmt::format(R"({{"sub":{},"username":{},"is_global_admin":{},"token_version":{},"exp":{},"iat":{},"requires_2fa":{}}})",
                     quoted(c.sub), quoted(c.username), c.is_global_admin, c.token_version, c.exp, c.iat,
                     c.requires_2fa);
}

std::string rfc3339_with_offset(Timestamp t) {
  std::string text = format_rfc3339(t);
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
    text += "+00:00";
  }
  return text;
}

// The reason goes only to the log; the caller receives one fixed text whatever went wrong.
tl::unexpected<Error> encode_failure(std::string_view why) {
  logger()->error("Failed to encode JWT: {}", why);
  return fail(std::string(kTokenGenerationFailed));
}

// The latest expiry a token can carry: the end of year 9999, the last date RFC 3339 can write.
constexpr std::int64_t kMaxExpirySeconds = 253402300799;

Result<IssuedToken> issue(std::string_view secret, std::uint64_t lifetime_seconds, bool requires_2fa,
                          const TokenUser& user, const Clock& clock) {
  using namespace std::chrono;
  // Decoding refuses an empty key as well, so a token signed with one could never be used.
  if (secret.empty()) return encode_failure("signing key is empty");
  Timestamp now = clock();
  std::int64_t now_seconds = floor<seconds>(now).time_since_epoch().count();
  // Subtracting from the limit avoids an overflow that adding the lifetime to the current time
  // could cause. std::min keeps the difference at zero when the clock is already past the limit; a
  // negative one would turn into a huge unsigned number and let any lifetime through.
  if (now_seconds < 0 || lifetime_seconds > static_cast<std::uint64_t>(kMaxExpirySeconds - std::min(now_seconds, kMaxExpirySeconds))) {
    return encode_failure("expiry is out of range");
  }
  // The expiry keeps the clock's fraction of a second, while the claims are floored. At 100.7
  // seconds with a lifetime of 3600, iat is 100 and exp is 3700, and the returned expiry text is
  // made from 3700.7.
  Timestamp expiry = now + seconds(static_cast<std::int64_t>(lifetime_seconds));
  Claims claims{user.id.to_string(),
                user.username,
                user.is_global_admin,
                user.token_version,
                floor<seconds>(expiry).time_since_epoch().count(),
                now_seconds,
                requires_2fa};
  std::string message = crypto::base64url_encode(crypto::as_bytes(kHeaderJson));
  message += '.';
  message += crypto::base64url_encode(crypto::as_bytes(claims_json(claims)));
  // The signature covers exactly header, dot and payload, so it must be computed before the second
  // dot is appended.
  std::string signature = signature_of(message, secret);
  message += '.';
  message += signature;
  return IssuedToken{std::move(message), rfc3339_with_offset(expiry)};
}

}  // namespace

Result<IssuedToken> issue_access_token(std::string_view jwt_secret, std::uint64_t jwt_expiration_hours,
                                       const TokenUser& user, const Clock& clock) {
  // Bounding the hours first keeps the multiplication by 3600 from wrapping to a small lifetime.
  // The limit is 253402300799 / 3600, rounded down to 70389527; issue() then applies the exact
  // limit relative to the current time.
  constexpr std::uint64_t kMaxHours = static_cast<std::uint64_t>(kMaxExpirySeconds) / 3600;
  if (jwt_expiration_hours > kMaxHours) return encode_failure("expiry is out of range");
  return issue(jwt_secret, jwt_expiration_hours * 3600, false, user, clock);
}

Result<IssuedToken> issue_pending_token(std::string_view jwt_secret, const TokenUser& user, const Clock& clock) {
  // Differs from an access token in its fixed lifetime and in requires_2fa being true. The
  // signature is made the same way, so code that accepts tokens has to look at that claim to tell
  // the two apart.
  return issue(jwt_secret, kPendingTokenSeconds, true, user, clock);
}

TokenUser token_user(const entity::User& user) {
  return {user.id, user.username, user.is_global_admin, user.token_version};
}

Result<IssuedToken> issue_access_token(const config::AuthConfig& auth, const entity::User& user, const Clock& clock) {
  return issue_access_token(auth.jwt_secret, auth.jwt_expiration_hours, token_user(user), clock);
}

Result<IssuedToken> issue_pending_token(const config::AuthConfig& auth, const entity::User& user, const Clock& clock) {
  return issue_pending_token(auth.jwt_secret, token_user(user), clock);
}

tl::expected<Claims, JwtError> decode_jwt_claims(std::string_view token, std::string_view key, const Clock& clock) {
  auto refuse = [](JwtErrorKind kind, std::string description) {
    return tl::unexpected<JwtError>(JwtError{kind, std::move(description)});
  };
  // An empty secret is no key: nothing verifies under it.
  if (key.empty()) return refuse(JwtErrorKind::Signature, "InvalidSignature");

  // Splitting from the right takes the last two parts as payload and signature; any further dots
  // stay in the header part. A token with fewer than two dots is malformed.
  auto last_dot = token.rfind('.');
  if (last_dot == std::string_view::npos) return refuse(JwtErrorKind::Malformed, "InvalidToken");
  std::string_view signature = token.substr(last_dot + 1);
  std::string_view message = token.substr(0, last_dot);
  auto mid_dot = message.rfind('.');
  if (mid_dot == std::string_view::npos) return refuse(JwtErrorKind::Malformed, "InvalidToken");
  std::string_view payload_part = message.substr(mid_dot + 1);
  std::string_view header_part = message.substr(0, mid_dot);

  auto header = crypto::base64url_decode(header_part);
  if (!header) return refuse(JwtErrorKind::Encoding, "Base64 error: " + header.error().message);
  std::string alg;
  if (auto e = read_header(crypto::as_text(*header), alg)) return refuse(JwtErrorKind::Json, "JSON error: " + e->message);
  // The header never selects the method. The signature is always computed as HMAC-SHA256, and a
  // token naming anything else is refused before the comparison.
  if (alg != "HS256") return refuse(JwtErrorKind::Algorithm, "InvalidAlgorithm");

  // This must stay ahead of the payload decoding, so that claims are parsed only from a message
  // signed with the key. The constant-time comparison avoids revealing through timing how much of
  // a signature matched.
  if (!crypto::constant_time_equal(signature_of(message, key), signature)) {
    return refuse(JwtErrorKind::Signature, "InvalidSignature");
  }

  auto payload = crypto::base64url_decode(payload_part);
  if (!payload) return refuse(JwtErrorKind::Encoding, "Base64 error: " + payload.error().message);
  Claims claims;
  Registered reg;
  if (auto e = read_claims(crypto::as_text(*payload), claims, reg)) {
    return refuse(JwtErrorKind::Json, "JSON error: " + e->message);
  }
  if (!reg.exp) return refuse(JwtErrorKind::MissingExp, "Missing required claim: exp");
  std::int64_t now = std::chrono::floor<std::chrono::seconds>(clock()).time_since_epoch().count();
  // The leeway tolerates clocks that differ a little. The token is still accepted when now equals
  // exp plus kExpiryLeewaySeconds and is refused one second later.
  if (*reg.exp < now - kExpiryLeewaySeconds) return refuse(JwtErrorKind::Expired, "ExpiredSignature");
  // No expected audience is configured here, so a token that names one is refused. As expiry is
  // tested first, an expired token with an audience is reported as expired.
  if (reg.has_audience) return refuse(JwtErrorKind::Audience, "InvalidAudience");
  return claims;
}

}  // namespace quorindale::api
