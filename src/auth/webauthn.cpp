/*
 * Runs the server side of WebAuthn passkey registration and sign-in for one relying party. Each
 * ceremony has a start function, which makes a 32-byte challenge and the browser's options, and a
 * finish function, which needs the state that start returned along with the browser's answer. Both
 * finish functions check the client data, then the authenticator data, then a signature over the
 * two, except that attestation format "none" carries no signature. Keys arrive as CBOR, are held
 * as a PublicKey, and become OpenSSL keys for checking. A finished registration gives a Passkey,
 * which two text functions turn into sorted JSON and back.
 */
#include "auth/webauthn.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <cbor.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/uuid.hpp"

namespace quorindale::webauthn {

namespace {

// ---- small helpers -----------------------------------------------------------------------------

constexpr std::uint8_t kFlagUserPresent = 0x01;
// These are bits of the flags byte at offset 32 of the authenticator data. 0x40 and 0x80 also
// decide its layout: they announce the credential section and the extension map that may follow
// the first 37 bytes.
constexpr std::uint8_t kFlagUserVerified = 0x04;
constexpr std::uint8_t kFlagBackupEligible = 0x08;
constexpr std::uint8_t kFlagBackupState = 0x10;
constexpr std::uint8_t kFlagAttested = 0x40;
constexpr std::uint8_t kFlagExtensions = 0x80;
constexpr std::size_t kMaxCredentialIdBytes = 1023;

// COSE algorithm numbers. They are sent to the browser in pubKeyCredParams, read back from label 3
// of the credential key, and compared as plain integers.
constexpr std::int64_t kAlgEs256 = -7;
constexpr std::int64_t kAlgRs256 = -257;
constexpr std::int64_t kAlgEdDsa = -8;

const char* const kTransports[] = {"usb", "nfc", "ble", "internal", "hybrid", "test", "unknown"};

std::string b64url(std::span<const std::uint8_t> bytes) { return crypto::base64url_encode(bytes); }

// Browsers send base64url without padding; some libraries pad or use the standard alphabet.
Result<Bytes> decode_b64(std::string_view text, std::string_view what) {
  // The URL-safe reading goes first because it is the expected form, and its error is the one
  // reported when both readings fail.
  auto url = crypto::base64_decode(text, crypto::Base64Alphabet::UrlSafe, crypto::Base64Padding::Optional);
  if (url) return url;
  auto standard = crypto::base64_decode(text, crypto::Base64Alphabet::Standard, crypto::Base64Padding::Optional);
  if (standard) return standard;
  return fail(std::string(what) + " is not base64url: " + url.error().message);
}

struct CborFree {
  // cbor_decref takes the address of the pointer because it clears it on the last release; here it
  // clears only this parameter's own copy.
  void operator()(cbor_item_t* item) const { cbor_decref(&item); }
};
using CborPtr = std::unique_ptr<cbor_item_t, CborFree>;

// How deeply the CBOR item at the start of `data` nests arrays, maps and tags, found without
// recursion; nullopt when its heads run past the data. libcbor builds any depth it is given and
// frees it recursively, so a client's 1 MiB of nested arrays would overflow the stack on the way
// out: the depth is checked first. WebAuthn's structures nest a handful of levels.
constexpr std::size_t kMaxCborDepth = 16;

// Walks the heads with a stack of counts instead of calling itself. For 82 01 81 02, which is [1,
// [2]], the stack goes {2}, {1}, {1,1}; the final 2 closes both arrays and the result is 2. A lone
// number or an empty array gives 0.
std::optional<std::size_t> cbor_depth(std::span<const std::uint8_t> data) {
  // Marks a container that has no count and ends only at a break byte; the counting loop at the
  // bottom stops at it and never lowers it.
  constexpr std::uint64_t kUntilBreak = UINT64_MAX;
  std::vector<std::uint64_t> open;  // items still due in each open container
  std::size_t deepest = 0;
  std::size_t pos = 0;
  for (;;) {
    // Reached for empty input and whenever a container still expects items after the last byte.
    if (pos >= data.size()) return std::nullopt;
    const std::uint8_t head = data[pos++];
    const unsigned major = head >> 5;
    const unsigned info = head & 0x1F;
    // 0xFF would otherwise read as major type 7 with info 31, so it is tested first. It is valid
    // only when the innermost open container is an indefinite one; after the pop, that container
    // counts as one finished item of its parent.
    if (head == 0xFF) {  // the break that ends an indefinite container
      if (open.empty() || open.back() != kUntilBreak) return std::nullopt;
      open.pop_back();
    } else {
      std::uint64_t arg = info;
      // Info 24 to 27 means that 1, 2, 4 or 8 big-endian bytes hold the argument. With 19 01 00,
      // info is 25, n is 2 and arg becomes 256.
      if (info >= 24 && info <= 27) {
        const std::size_t n = std::size_t{1} << (info - 24);
        if (data.size() - pos < n) return std::nullopt;
        arg = 0;
        for (std::size_t k = 0; k < n; ++k) arg = (arg << 8) | data[pos++];
      } else if (info >= 28 && info < 31) {
        return std::nullopt;
      }
      const bool indefinite = info == 31;
      if (major == 2 || major == 3) {
        if (indefinite) {
          open.push_back(kUntilBreak);  // chunks follow, each a string of its own
        } else {
          // Compared with the bytes left rather than added to pos first, since a length near the
          // top of 64 bits would wrap the sum and pass.
          if (arg > data.size() - pos) return std::nullopt;
          pos += static_cast<std::size_t>(arg);
        }
      } else if (major == 4 || major == 5 || major == 6) {
        // A tag encloses exactly one item, and a map's keys and values are counted separately, so
        // A1 waits for two items.
        std::uint64_t items = major == 6 ? 1 : indefinite ? kUntilBreak : arg;
        if (major == 5 && !indefinite) {
          // The largest count let through doubles to UINT64_MAX - 3, so the product neither wraps
          // nor equals kUntilBreak.
          if (items > UINT64_MAX / 2 - 1) return std::nullopt;
          items *= 2;
        }
        // A container with items has not ended yet, so it skips the counting below. An empty one
        // falls through and counts as a finished item at once.
        if (items > 0) {
          open.push_back(items);
          deepest = std::max(deepest, open.size());
          // Stops at depth 17, which is already enough for cbor_parse to refuse the data.
          if (deepest > kMaxCborDepth) return deepest;
          continue;
        }
      } else if ((major == 0 || major == 1) && indefinite) {
        return std::nullopt;
      }
    }
    // One item ended: count it in the containers it closes.
    while (!open.empty() && open.back() != kUntilBreak) {
      // Finishing the last item of a container finishes the container itself, so one item can
      // close several levels in a row.
      if (--open.back() > 0) break;
      open.pop_back();
    }
    if (open.empty()) return deepest;
  }
}

// One CBOR item at the start of `data`; `read` is the number of bytes it took.
Result<CborPtr> cbor_parse(std::span<const std::uint8_t> data, std::size_t& read, std::string_view what) {
  const auto depth = cbor_depth(data);
  if (!depth || *depth > kMaxCborDepth) return fail(std::string(what) + " is not valid CBOR");
  cbor_load_result result{};
  cbor_item_t* item = cbor_load(data.data(), data.size(), &result);
  if (!item || result.error.code != CBOR_ERR_NONE) {
    if (item) cbor_decref(&item);
    return fail(std::string(what) + " is not valid CBOR");
  }
  // Bytes after the item are no error here. parse_auth_data uses this count to find where the next
  // section starts.
  read = result.read;
  return CborPtr(item);
}

// CBOR stores a negative number as n, meaning -1 - n: -7 is stored as 6 and -257 as 256. Limiting
// n to INT64_MAX keeps the cast and the subtraction in range, the lowest result being INT64_MIN.
// Other item types give nullopt.
std::optional<std::int64_t> cbor_int(const cbor_item_t* item) {
  if (cbor_isa_uint(item)) {
    auto v = cbor_get_int(item);
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (cbor_isa_negint(item)) {
    auto v = cbor_get_int(item);
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return -1 - static_cast<std::int64_t>(v);
  }
  return std::nullopt;
}

std::optional<std::string> cbor_text(const cbor_item_t* item) {
  // A chunked string has no single run of bytes behind its handle, so only the definite form is
  // read.
  if (!cbor_isa_string(item) || !cbor_string_is_definite(item)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(cbor_string_handle(item)), cbor_string_length(item));
}

// Copies the bytes, so the result may outlive the parsed tree. Chunked byte strings and other
// types give nullopt.
std::optional<Bytes> cbor_bytes(const cbor_item_t* item) {
  if (!cbor_isa_bytestring(item) || !cbor_bytestring_is_definite(item)) return std::nullopt;
  const auto* p = cbor_bytestring_handle(item);
  return Bytes(p, p + cbor_bytestring_length(item));
}

// The value under an integer key (COSE) or a text key of a definite map.
const cbor_item_t* cbor_at(const cbor_item_t* map, std::int64_t key) {
  // The returned pointer is borrowed from the map and dies with it. A non-map and an absent key
  // both give nullptr, and the first of two equal keys wins.
  if (!cbor_isa_map(map)) return nullptr;
  auto* pairs = cbor_map_handle(map);
  for (std::size_t i = 0; i < cbor_map_size(map); ++i) {
    // A key that is not an integer yields nullopt, which never equals `key`, so mixed maps are
    // simply skipped over.
    if (cbor_int(pairs[i].key) == key) return pairs[i].value;
  }
  return nullptr;
}
const cbor_item_t* cbor_at(const cbor_item_t* map, std::string_view key) {
  if (!cbor_isa_map(map)) return nullptr;
  auto* pairs = cbor_map_handle(map);
  for (std::size_t i = 0; i < cbor_map_size(map); ++i) {
    if (cbor_text(pairs[i].key) == key) return pairs[i].value;
  }
  return nullptr;
}

// ---- keys and signatures -----------------------------------------------------------------------

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A type_ that is neither ES256 nor RS256 counts as EdDSA; verify_signature then refuses it unless
// the OpenSSL key really is Ed25519.
std::int64_t alg_of(const PublicKey& key) {
  if (key.type_ == "ES256") return kAlgEs256;
  if (key.type_ == "RS256") return kAlgRs256;
  return kAlgEdDsa;
}

// Ed25519 keys load straight from their 32 raw bytes, while EC and RSA keys go through an OpenSSL
// parameter list. The size and curve checks here are the ones a key read from storage depends on,
// since key_from_value tests only its shape.
Result<PkeyPtr> to_pkey(const PublicKey& key) {
  if (key.kty == "EC_OKP") {
    if (key.curve != "ED25519" || key.x.size() != 32) return fail("unsupported OKP key");
    EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.x.data(), key.x.size());
    if (!k) return fail("invalid Ed25519 key");
    return PkeyPtr(k);
  }
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!bld) return fail("out of memory");
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld_guard(bld, OSSL_PARAM_BLD_free);
  const char* type = nullptr;
  // These live outside the branches because the builder keeps pointers to pushed data until
  // OSSL_PARAM_BLD_to_param copies it; declared inside a branch, they would be gone by then.
  Bytes point;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> n(nullptr, BN_free), e(nullptr, BN_free);
  if (key.kty == "EC_EC2") {
    if (key.curve != "SECP256R1" || key.x.size() != 32 || key.y.size() != 32) return fail("unsupported EC2 key");
    type = "EC";
    // 0x04 marks an uncompressed point, so OpenSSL gets 1 + 32 + 32 = 65 bytes.
    point.push_back(0x04);
    point.insert(point.end(), key.x.begin(), key.x.end());
    point.insert(point.end(), key.y.begin(), key.y.end());
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  } else if (key.kty == "RSA") {
    // 256 bytes is the length of a 2048-bit modulus, the shortest accepted.
    if (key.n.size() < 256 || key.e.empty()) return fail("unsupported RSA key");
    type = "RSA";
    n.reset(BN_bin2bn(key.n.data(), static_cast<int>(key.n.size()), nullptr));
    e.reset(BN_bin2bn(key.e.data(), static_cast<int>(key.e.size()), nullptr));
    if (!n || !e) return fail("out of memory");
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get());
  } else {
    return fail("unsupported key type");
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params_guard(params, OSSL_PARAM_free);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx_guard(ctx, EVP_PKEY_CTX_free);
  EVP_PKEY* out = nullptr;
  // The null tests come first so that a failed allocation is never handed to the import. For an EC
  // key the import also fails when the point does not lie on the curve.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx) <= 0 ||
      EVP_PKEY_fromdata(ctx, &out, EVP_PKEY_PUBLIC_KEY, params) <= 0) {
    return fail("invalid public key");
  }
  return PkeyPtr(out);
}

// Verifies `signature` over `message` with SHA-256 (ES256, RS256) or as Ed25519 (EdDSA).
bool verify_signature(EVP_PKEY* key, std::int64_t alg, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature) {
  // Ed25519 signs the message itself, and OpenSSL wants a null digest for it.
  const EVP_MD* md = alg == kAlgEdDsa ? nullptr : EVP_sha256();
  const int id = EVP_PKEY_get_base_id(key);
  // The algorithm and the key can come from different places: in a packed attestation the first is
  // a field of the statement and the second belongs to the certificate. Without this test the
  // digest could be chosen for another kind of key.
  if ((alg == kAlgEs256 && id != EVP_PKEY_EC) || (alg == kAlgRs256 && id != EVP_PKEY_RSA) ||
      (alg == kAlgEdDsa && id != EVP_PKEY_ED25519)) {
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) <= 0) return false;
  // Returns 1 for a match, 0 for a mismatch and possibly a negative value for other errors, so
  // only 1 may count as success.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// A COSE_Key (RFC 9053) of an allowed algorithm.
Result<PublicKey> cose_key(const cbor_item_t* map) {
  // Label 1 is the key type and label 3 the algorithm. The meaning of the negative labels depends
  // on the key type.
  auto kty = cbor_at(map, 1) ? cbor_int(cbor_at(map, 1)) : std::nullopt;
  auto alg = cbor_at(map, 3) ? cbor_int(cbor_at(map, 3)) : std::nullopt;
  if (!kty || !alg) return fail("credential public key lacks kty or alg");
  PublicKey key;
  auto bytes_at = [&](std::int64_t label) -> std::optional<Bytes> {
    const cbor_item_t* v = cbor_at(map, label);
    return v ? cbor_bytes(v) : std::nullopt;
  };
  // Label -1 is the curve number for types 1 and 2 but the modulus for RSA. There it is a byte
  // string, so crv is nullopt, and the RSA branch does not look at it.
  auto crv = cbor_at(map, -1) ? cbor_int(cbor_at(map, -1)) : std::nullopt;
  // Algorithm, key type and curve must agree as a set. ES256 with any curve but number 1 matches
  // no branch and ends in the refusal at the bottom.
  if (*alg == kAlgEs256 && *kty == 2 && crv == 1) {
    auto x = bytes_at(-2), y = bytes_at(-3);
    if (!x || !y) return fail("EC2 key lacks x or y");
    key = PublicKey{"ES256", "EC_EC2", "SECP256R1", std::move(*x), std::move(*y), {}, {}};
  } else if (*alg == kAlgEdDsa && *kty == 1 && crv == 6) {
    auto x = bytes_at(-2);
    if (!x) return fail("OKP key lacks x");
    key = PublicKey{"EDDSA", "EC_OKP", "ED25519", std::move(*x), {}, {}, {}};
  } else if (*alg == kAlgRs256 && *kty == 3) {
    auto n = bytes_at(-1), e = bytes_at(-2);
    if (!n || !e) return fail("RSA key lacks n or e");
    // The stored form keeps the exponent as exactly three bytes.
    if (e->size() > 3) return fail("RSA exponent longer than three bytes");
    // Pads on the left: 01 00 01 stays as it is, while a lone 03 becomes 00 00 03. The size test
    // must come first, since 3 minus a larger size would wrap.
    e->insert(e->begin(), 3 - e->size(), 0);
    key = PublicKey{"RS256", "RSA", "", {}, {}, std::move(*n), std::move(*e)};
  } else {
    return fail("credential public key algorithm " + std::to_string(*alg) + " is not allowed");
  }
  // The OpenSSL key is built only to see that it can be, and is then dropped. A key that
  // finish_authentication could not load is thus refused at registration.
  if (auto pkey = to_pkey(key); !pkey) return fail(pkey.error());
  return key;
}

// ---- client data and authenticator data --------------------------------------------------------

Result<Bytes> check_client_data(const RelyingParty& rp, std::string_view encoded, std::string_view type,
                                const Bytes& challenge) {
  auto raw = decode_b64(encoded, "clientDataJSON");
  if (!raw) return fail(raw.error());
  boost::system::error_code ec;
  auto value = boost::json::parse(crypto::as_text(*raw), ec);
  if (ec || !value.is_object()) return fail("clientDataJSON is not a JSON object");
  const auto& o = value.as_object();
  // The view points into `value`, so it must not outlive the parsed JSON. An absent or non-string
  // member gives nullopt, which makes the comparisons below fail.
  auto text = [&](std::string_view key) -> std::optional<std::string_view> {
    auto it = o.find(key);
    if (it == o.end() || !it->value().is_string()) return std::nullopt;
    return std::string_view(it->value().as_string());
  };
  if (text("type") != type) return fail("clientDataJSON type is not " + std::string(type));
  auto sent = text("challenge");
  auto sent_bytes = sent ? decode_b64(*sent, "challenge") : Result<Bytes>(fail("no challenge"));
  // The decoded bytes are compared, not the text, so padding or the other base64 alphabet makes no
  // difference.
  if (!sent_bytes || !crypto::constant_time_equal(*sent_bytes, challenge)) {
    return fail("clientDataJSON challenge does not match");
  }
  if (text("origin") != rp.origin) return fail("clientDataJSON origin does not match");
  // An absent or false crossOrigin passes, since clients may leave the member out.
  if (auto it = o.find("crossOrigin"); it != o.end() && it->value().is_bool() && it->value().as_bool()) {
    return fail("cross-origin ceremony refused");
  }
  // Returns the bytes as received, not the parsed JSON: signatures cover the SHA-256 of exactly
  // these bytes, and writing the JSON again could change them.
  return std::move(*raw);
}

struct AuthData {
  std::uint8_t flags = 0;
  std::uint32_t counter = 0;
  // This and the next two members are filled only when the attested flag is set, so `key` must be
  // tested before use. `extensions` stays null without its own flag.
  Bytes aaguid;
  Bytes cred_id;
  std::optional<PublicKey> key;
  CborPtr extensions;
};

// The fixed part is 37 bytes: 32 of rpIdHash, 1 of flags and 4 of counter. Two optional sections
// follow in fixed order, each announced by a flag, and `pos` tracks the end of what has been read.
Result<AuthData> parse_auth_data(const RelyingParty& rp, std::span<const std::uint8_t> data) {
  if (data.size() < 37) return fail("authenticator data too short");
  auto expected = crypto::sha256(crypto::as_bytes(rp.id));
  if (!crypto::constant_time_equal(data.subspan(0, 32), expected)) return fail("rpIdHash does not match");
  AuthData out;
  out.flags = data[32];
  // Big-endian, so 00 00 01 02 is 258. Each byte is widened before the shift because a uint8_t
  // promotes to int, where a shift by 24 could reach the sign bit.
  out.counter = (std::uint32_t{data[33]} << 24) | (std::uint32_t{data[34]} << 16) | (std::uint32_t{data[35]} << 8) |
                data[36];
  if (!(out.flags & kFlagUserPresent)) return fail("user not present");
  // Sign-in and registration both pass through here, so both insist on user verification, matching
  // the "required" in the options sent to the browser.
  if (!(out.flags & kFlagUserVerified)) return fail("user not verified");
  std::size_t pos = 37;
  if (out.flags & kFlagAttested) {
    // 18 is the 16-byte aaguid plus the 2-byte length of the credential id; 00 20 there means an
    // id of 32 bytes.
    if (data.size() < pos + 18) return fail("attested credential data too short");
    out.aaguid.assign(data.begin() + pos, data.begin() + pos + 16);
    pos += 16;
    const std::size_t len = (std::size_t{data[pos]} << 8) | data[pos + 1];
    pos += 2;
    if (len == 0 || data.size() < pos + len) return fail("credential id too short");
    // WebAuthn bounds a credential id at 1,023 bytes; a longer one is no credential of the standard.
    if (len > kMaxCredentialIdBytes) return fail("credential id longer than 1023 bytes");
    out.cred_id.assign(data.begin() + pos, data.begin() + pos + len);
    pos += len;
    std::size_t read = 0;
    // The key has no length prefix, so the number of bytes the CBOR parser took is the only way to
    // know where it ends.
    auto cose = cbor_parse(data.subspan(pos), read, "credential public key");
    if (!cose) return fail(cose.error());
    auto key = cose_key(cose->get());
    if (!key) return fail(key.error());
    out.key = std::move(*key);
    pos += read;
  }
  if (out.flags & kFlagExtensions) {
    std::size_t read = 0;
    auto ext = cbor_parse(data.subspan(pos), read, "authenticator extensions");
    if (!ext) return fail(ext.error());
    out.extensions = std::move(*ext);
    pos += read;
  }
  // Every byte must belong to a section. With neither flag set the data is exactly 37 bytes; with
  // a 32-byte id and a 77-byte key it is 37 + 18 + 32 + 77 = 164.
  if (pos != data.size()) return fail("trailing bytes after authenticator data");
  return out;
}

// ---- attestation -------------------------------------------------------------------------------

struct Attested {
  std::string format;
  // Either the text "None" or "Self_", or an object whose "Basic" member lists the certificates in
  // base64url.
  boost::json::value data;
  boost::json::value metadata;
};

// Expects the 16 bytes that parse_auth_data stores together with the key; the copy does not check
// the length itself.
std::string aaguid_text(const Bytes& aaguid) {
  Uuid u;
  std::copy(aaguid.begin(), aaguid.end(), u.bytes.begin());
  return u.to_string();
}

// The checks of a packed attestation certificate (WebAuthn 8.2.1).
Result<void> check_packed_certificate(X509* cert, const Bytes& aaguid) {
  // OpenSSL counts versions from zero, so 2 stands for version 3.
  if (X509_get_version(cert) != 2) return fail("attestation certificate is not version 3");
  char ou[256] = {0};
  X509_NAME* subject = X509_get_subject_name(cert);
  // Gives a negative result when the subject has no OU. An OU too long for the buffer is cut short
  // and then fails the comparison.
  if (X509_NAME_get_text_by_NID(subject, NID_organizationalUnitName, ou, sizeof ou) <= 0 ||
      std::string_view(ou) != "Authenticator Attestation") {
    return fail("attestation certificate subject OU is not \"Authenticator Attestation\"");
  }
  if (X509_check_ca(cert) != 0) return fail("attestation certificate is a CA");
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.45724.1.1.4", 1);
  int at = X509_get_ext_by_OBJ(cert, oid, -1);
  ASN1_OBJECT_free(oid);
  // The extension is optional: a certificate without it passes, but one that has it must name the
  // same aaguid as the authenticator data.
  if (at >= 0) {
    X509_EXTENSION* ext = X509_get_ext(cert, at);
    if (X509_EXTENSION_get_critical(ext)) return fail("aaguid extension is critical");
    ASN1_OCTET_STRING* outer = X509_EXTENSION_get_data(ext);
    // The extension's value is itself a DER octet string, so 18 bytes come out here: 04 10 and
    // then the 16 of the aaguid. The inner string has to be decoded before comparing.
    const unsigned char* p = ASN1_STRING_get0_data(outer);
    ASN1_OCTET_STRING* inner = d2i_ASN1_OCTET_STRING(nullptr, &p, ASN1_STRING_length(outer));
    // The length is tested before std::equal, which would otherwise read as many bytes as aaguid
    // has, however short the inner string is.
    bool same = inner && ASN1_STRING_length(inner) == 16 &&
                std::equal(aaguid.begin(), aaguid.end(), ASN1_STRING_get0_data(inner));
    ASN1_OCTET_STRING_free(inner);
    if (!same) return fail("attestation certificate aaguid does not match");
  }
  return {};
}

// auth.key must be set, because the self-attestation path dereferences it; finish_registration
// checks that first. auth_data_raw must be the received bytes that `auth` was parsed from, since
// the signature covers them.
Result<Attested> verify_attestation(std::string_view fmt, const cbor_item_t* stmt, const AuthData& auth,
                                    std::span<const std::uint8_t> auth_data_raw, const Bytes& client_data) {
  if (!cbor_isa_map(stmt)) return fail("attStmt is not a map");
  if (fmt == "none") {
    if (cbor_map_size(stmt) != 0) return fail("attStmt of \"none\" is not empty");
    return Attested{"none", "None", "None"};
  }
  if (fmt != "packed") return fail("unsupported attestation format " + std::string(fmt));
  const cbor_item_t* alg_item = cbor_at(stmt, "alg");
  const cbor_item_t* sig_item = cbor_at(stmt, "sig");
  auto alg = alg_item ? cbor_int(alg_item) : std::nullopt;
  auto sig = sig_item ? cbor_bytes(sig_item) : std::nullopt;
  if (!alg || !sig) return fail("packed attStmt lacks alg or sig");
  // The signed message is the authenticator data followed by the 32-byte hash of the client data,
  // the same layout as in finish_authentication.
  Bytes message(auth_data_raw.begin(), auth_data_raw.end());
  auto client_hash = crypto::sha256(client_data);
  message.insert(message.end(), client_hash.begin(), client_hash.end());
  boost::json::object metadata{{"Packed", boost::json::object{{"aaguid", aaguid_text(auth.aaguid)}}}};

  const cbor_item_t* x5c = cbor_at(stmt, "x5c");
  // Without x5c the credential's own key has signed, which is self attestation. The statement's
  // algorithm must then be that key's algorithm.
  if (!x5c) {
    if (*alg != alg_of(*auth.key)) return fail("self attestation alg differs from the credential's");
    auto key = to_pkey(*auth.key);
    if (!key || !verify_signature(key->get(), *alg, message, *sig)) return fail("self attestation signature invalid");
    return Attested{"packed", "Self_", metadata};
  }
  if (!cbor_isa_array(x5c) || cbor_array_size(x5c) == 0) return fail("x5c is not a non-empty array");
  boost::json::array chain;
  std::vector<Bytes> ders;
  for (std::size_t i = 0; i < cbor_array_size(x5c); ++i) {
    auto der = cbor_bytes(cbor_array_handle(x5c)[i]);
    if (!der) return fail("x5c holds a non-bytes item");
    chain.emplace_back(b64url(*der));
    ders.push_back(std::move(*der));
  }
  // d2i_X509 moves the pointer it is given, hence the separate variable. The first certificate is
  // the one whose key made the signature.
  const unsigned char* p = ders[0].data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(ders[0].size())),
                                                    X509_free);
  if (!cert) return fail("attestation certificate is not DER X.509");
  if (auto ok = check_packed_certificate(cert.get(), auth.aaguid); !ok) return fail(ok.error());
  // The key still belongs to `cert` and must not be freed here.
  EVP_PKEY* cert_key = X509_get0_pubkey(cert.get());
  if (!cert_key || !verify_signature(cert_key, *alg, message, *sig)) return fail("attestation signature invalid");
  return Attested{"packed", boost::json::object{{"Basic", chain}}, metadata};
}

// Starts from fixed defaults and replaces one only when there is a usable report. credProtect
// comes from the authenticator data, while credProps is read from the browser's own JSON and is
// therefore recorded as "Unsigned".
boost::json::value extension_outcomes(const RegisterPublicKeyCredential& credential, const AuthData& auth) {
  boost::json::object out;
  out["appid"] = "NotRequested";
  out["hmac_create_secret"] = "NotRequested";
  out["cred_protect"] = "Ignored";
  if (auth.extensions) {
    if (const cbor_item_t* cp = cbor_at(auth.extensions.get(), "credProtect")) {
      static const char* const kPolicies[] = {"userVerificationOptional",
                                              "userVerificationOptionalWithCredentialIDList",
                                              "userVerificationRequired"};
      auto level = cbor_int(cp);
      // Levels 1 to 3 map to indices 0 to 2, so level 3 gives "userVerificationRequired". Any
      // other level leaves "Ignored".
      if (level && *level >= 1 && *level <= 3) out["cred_protect"] = boost::json::object{{"Set", kPolicies[*level - 1]}};
    }
  }
  out["cred_props"] = "Ignored";
  const auto& results = credential.client_extension_results ? credential.client_extension_results : credential.extensions;
  if (results && results->is_object()) {
    if (auto* props = results->as_object().if_contains("credProps"); props && props->is_object()) {
      if (auto* rk = props->as_object().if_contains("rk"); rk && rk->is_bool()) {
        out["cred_props"] = boost::json::object{{"Unsigned", boost::json::object{{"rk", rk->as_bool()}}}};
      }
    }
  }
  return out;
}

// Client text is never stored as sent: a name outside the list, such as "smart-card", becomes
// "unknown".
std::string transport_name(std::string_view t) {
  for (const char* known : kTransports) {
    if (t == known) return known;
  }
  return "unknown";
}

// ---- the stored record -------------------------------------------------------------------------

boost::json::value key_value(const PublicKey& key) {
  // For a P-256 key the result is {"key": {"EC_EC2": {curve, x, y}}, "type_": "ES256"}, the key
  // type serving as the member name. key_from_value reads this same shape, so the two must change
  // together.
  boost::json::object inner;
  if (key.kty == "RSA") {
    boost::json::array e;
    // The exponent is written as numbers, not base64url: 65537 becomes [1, 0, 1].
    for (auto b : key.e) e.emplace_back(static_cast<std::int64_t>(b));
    inner["e"] = std::move(e);
    inner["n"] = b64url(key.n);
  } else {
    inner["curve"] = key.curve;
    inner["x"] = b64url(key.x);
    if (key.kty == "EC_EC2") inner["y"] = b64url(key.y);
  }
  return boost::json::object{{"key", boost::json::object{{key.kty, std::move(inner)}}}, {"type_", key.type_}};
}

Result<PublicKey> key_from_value(const boost::json::value& v) {
  const auto* o = v.if_object();
  const auto* key = o ? o->if_contains("key") : nullptr;
  const auto* type = o ? o->if_contains("type_") : nullptr;
  // `key` must have exactly one member, because its name is taken as the key type and begin()
  // below needs something to point at.
  if (!key || !key->is_object() || key->as_object().size() != 1 || !type || !type->is_string()) {
    return fail("invalid credential key");
  }
  const auto& only = *key->as_object().begin();
  const std::string_view kty = only.key();
  const boost::json::value& inner = only.value();
  if (!inner.is_object()) return fail("invalid credential key");
  const auto& in = inner.as_object();
  auto bytes = [&](std::string_view name) -> std::optional<Bytes> {
    auto* s = in.if_contains(name);
    if (!s || !s->is_string()) return std::nullopt;
    auto b = crypto::base64url_decode(std::string_view(s->as_string()));
    return b ? std::optional<Bytes>(std::move(*b)) : std::nullopt;
  };
  PublicKey out;
  out.type_ = std::string(type->as_string());
  out.kty = std::string(kty);
  if (kty == "RSA") {
    auto n = bytes("n");
    auto* e = in.if_contains("e");
    if (!n || !e || !e->is_array() || e->as_array().size() != 3) return fail("invalid RSA key");
    for (const auto& b : e->as_array()) {
      // The range is tested before the value is narrowed to a byte; 256 would otherwise silently
      // become 0.
      if (!b.is_int64() || b.as_int64() < 0 || b.as_int64() > 255) return fail("invalid RSA exponent");
      out.e.push_back(static_cast<std::uint8_t>(b.as_int64()));
    }
    out.n = std::move(*n);
  } else if (kty == "EC_EC2" || kty == "EC_OKP") {
    auto* curve = in.if_contains("curve");
    auto x = bytes("x");
    if (!curve || !curve->is_string() || !x) return fail("invalid EC key");
    out.curve = std::string(curve->as_string());
    out.x = std::move(*x);
    if (kty == "EC_EC2") {
      auto y = bytes("y");
      if (!y) return fail("invalid EC key");
      out.y = std::move(*y);
    }
  } else {
    return fail("unknown key type " + std::string(kty));
  }
  return out;
}

}  // namespace

// The stage in the error tells a bad origin from an rp_id that does not fit a valid one.
tl::expected<RelyingParty, BuildError> build_relying_party(std::string_view rp_id, std::string_view rp_origin) {
  auto url = boost::urls::parse_absolute_uri(rp_origin);
  if (!url) return tl::unexpected(BuildError{BuildStage::Origin, url.error().message()});
  const auto encoded_host = url->encoded_host();
  std::string host(encoded_host.data(), encoded_host.size());
  if (host.empty()) return tl::unexpected(BuildError{BuildStage::Origin, "empty host"});
  // A longer host must have a dot just before the suffix. For "login.example.com" and
  // "example.com" that is index 17 - 11 - 1 = 5, a dot; "badexample.com" has a "d" there and is
  // refused.
  const bool suffix = host == rp_id || (host.size() > rp_id.size() && host.ends_with(rp_id) &&
                                        host[host.size() - rp_id.size() - 1] == '.');
  if (rp_id.empty() || !suffix) {
    return tl::unexpected(BuildError{BuildStage::Config, "rp_id is not an effective domain of the origin"});
  }
  RelyingParty rp;
  rp.id = std::string(rp_id);
  // The origin as browsers serialise it: scheme, host and a non-default port, no path.
  const auto scheme = url->scheme();
  rp.origin = std::string(scheme.data(), scheme.size()) + "://" + host;
  if (url->has_port()) {
    const auto port = url->port();
    rp.origin += ":" + std::string(port.data(), port.size());
  }
  return rp;
}

// Boost.JSON writes members in insertion order. Sorting at each level makes equal content give
// equal text: {"b":1,"a":2} comes out as {"a":2,"b":1}. Array order is kept, since it has meaning.
std::string write_sorted(const boost::json::value& v) {
  if (const auto* o = v.if_object()) {
    std::map<std::string_view, const boost::json::value*> sorted;
    for (const auto& kv : *o) sorted[kv.key()] = &kv.value();
    std::string out = "{";
    for (const auto& [k, val] : sorted) {
      // `out` starts as a single bracket, so a size above 1 means that a member has already been
      // written.
      if (out.size() > 1) out += ',';
      out += boost::json::serialize(boost::json::string(k));
      out += ':';
      out += write_sorted(*val);
    }
    return out + "}";
  }
  if (const auto* a = v.if_array()) {
    std::string out = "[";
    for (const auto& e : *a) {
      if (out.size() > 1) out += ',';
      out += write_sorted(e);
    }
    return out + "]";
  }
  return boost::json::serialize(v);
}

// passkey_from_text requires each member written here, so a renamed or added one must change in
// both, and text stored before that would no longer load.
std::string passkey_to_text(const Passkey& p) {
  boost::json::object cred;
  cred["attestation"] = p.attestation;
  cred["attestation_format"] = p.attestation_format;
  cred["backup_eligible"] = p.backup_eligible;
  cred["backup_state"] = p.backup_state;
  cred["counter"] = p.counter;
  cred["cred"] = key_value(p.key);
  cred["cred_id"] = b64url(p.cred_id);
  cred["extensions"] = p.extensions;
  cred["registration_policy"] = p.registration_policy;
  if (p.transports) {
    boost::json::array t;
    for (const auto& s : *p.transports) t.emplace_back(s);
    cred["transports"] = std::move(t);
  } else {
    // Null records that the browser reported no transports, which is kept apart from an empty
    // list.
    cred["transports"] = nullptr;
  }
  cred["user_verified"] = p.user_verified;
  return write_sorted(boost::json::object{{"cred", std::move(cred)}});
}

Result<Passkey> passkey_from_text(std::string_view text) {
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec);
  if (ec) return fail(ec.message());
  const auto* top = value.if_object();
  const auto* cred_v = top ? top->if_contains("cred") : nullptr;
  if (!cred_v || !cred_v->is_object()) return fail("missing field `cred`");
  const auto& c = cred_v->as_object();
  auto member = [&](std::string_view name) -> const boost::json::value* { return c.if_contains(name); };
  // Runs before any member is read: the code below dereferences member() without testing for null.
  for (const char* name : {"attestation", "attestation_format", "backup_eligible", "backup_state", "counter", "cred",
                           "cred_id", "extensions", "registration_policy", "transports", "user_verified"}) {
    if (!member(name)) return fail("missing field `" + std::string(name) + "`");
  }
  Passkey p;
  auto cred_id = member("cred_id")->is_string() ? crypto::base64url_decode(std::string_view(member("cred_id")->as_string()))
                                                : Result<Bytes>(fail("not a string"));
  if (!cred_id) return fail("invalid cred_id");
  p.cred_id = std::move(*cred_id);
  auto key = key_from_value(*member("cred"));
  if (!key) return fail(key.error());
  p.key = std::move(*key);
  const auto* counter = member("counter");
  std::uint64_t count = 0;
  // Boost.JSON parses an integer as int64 when it fits and as uint64 only above that, so both
  // kinds are accepted before the common limit of 4294967295.
  if (counter->is_uint64()) {
    count = counter->as_uint64();
  } else if (counter->is_int64() && counter->as_int64() >= 0) {
    count = static_cast<std::uint64_t>(counter->as_int64());
  } else {
    return fail("invalid counter");
  }
  if (count > UINT32_MAX) return fail("invalid counter");
  p.counter = static_cast<std::uint32_t>(count);
  using BoolField = std::pair<const char*, bool*>;
  for (const BoolField& f : {BoolField{"backup_eligible", &p.backup_eligible}, BoolField{"backup_state", &p.backup_state},
                             BoolField{"user_verified", &p.user_verified}}) {
    if (!member(f.first)->is_bool()) return fail(std::string("invalid ") + f.first);
    *f.second = member(f.first)->as_bool();
  }
  using TextField = std::pair<const char*, std::string*>;
  for (const TextField& f : {TextField{"attestation_format", &p.attestation_format},
                             TextField{"registration_policy", &p.registration_policy}}) {
    if (!member(f.first)->is_string()) return fail(std::string("invalid ") + f.first);
    *f.second = std::string(member(f.first)->as_string());
  }
  const auto* transports = member("transports");
  if (transports->is_array()) {
    p.transports.emplace();
    for (const auto& t : transports->as_array()) {
      if (!t.is_string()) return fail("invalid transports");
      p.transports->emplace_back(t.as_string());
    }
  } else if (!transports->is_null()) {
    return fail("invalid transports");
  }
  // Taken over as they are, with no check of their inner shape.
  p.attestation = *member("attestation");
  p.extensions = *member("extensions");
  return p;
}

// The caller must keep `state` until finish_registration, which compares the answer with its
// challenge, excluded ids and algorithms. Empty names and a failure of the random source are
// returned as errors.
Result<RegistrationStart> start_registration(const RelyingParty& rp, const Bytes& user_handle,
                                             std::string_view user_name, std::string_view display_name,
                                             std::vector<Bytes> exclude) {
  if (user_name.empty() || display_name.empty()) return fail("Invalid User Name supplied for registration");
  auto challenge = crypto::random_bytes(32);
  if (!challenge) return fail(challenge.error());
  boost::json::array excluded;
  for (const auto& id : exclude) excluded.push_back(boost::json::object{{"type", "public-key"}, {"id", b64url(id)}});
  boost::json::object public_key;
  public_key["rp"] = boost::json::object{{"name", rp.name}, {"id", rp.id}};
  public_key["user"] = boost::json::object{
      {"id", b64url(user_handle)}, {"name", user_name}, {"displayName", display_name}};
  public_key["challenge"] = b64url(*challenge);
  // This one list feeds both the browser's options and the state, so what is offered is what is
  // accepted. An Ed25519 key gets through cose_key but is refused at the end, because -8 is not
  // listed.
  std::vector<std::int64_t> algorithms{kAlgEs256, kAlgRs256};
  boost::json::array params;
  for (std::int64_t alg : algorithms) params.push_back(boost::json::object{{"type", "public-key"}, {"alg", alg}});
  public_key["pubKeyCredParams"] = std::move(params);
  public_key["timeout"] = rp.timeout.count();
  public_key["excludeCredentials"] = std::move(excluded);
  public_key["authenticatorSelection"] = boost::json::object{
      {"residentKey", "discouraged"}, {"requireResidentKey", false}, {"userVerification", "required"}};
  public_key["attestation"] = "none";
  public_key["extensions"] = boost::json::object{{"credentialProtectionPolicy", "userVerificationRequired"},
                                                 {"enforceCredentialProtectionPolicy", false},
                                                 {"uvm", true},
                                                 {"credProps", true}};
  RegistrationStart out;
  out.options_json = boost::json::serialize(boost::json::object{{"publicKey", std::move(public_key)}});
  // The moves come last because the options above were built from these same values.
  out.state = RegistrationState{std::move(*challenge), user_handle, std::move(exclude), std::move(algorithms)};
  return out;
}

Result<Passkey> finish_registration(const RelyingParty& rp, const RegisterPublicKeyCredential& credential,
                                    const RegistrationState& state) {
  if (credential.type_ != "public-key") return fail("credential type is not public-key");
  auto raw_id = decode_b64(credential.raw_id, "rawId");
  if (!raw_id) return fail(raw_id.error());
  auto client_data = check_client_data(rp, credential.response.client_data_json, "webauthn.create", state.challenge);
  if (!client_data) return fail(client_data.error());
  auto object_bytes = decode_b64(credential.response.attestation_object, "attestationObject");
  if (!object_bytes) return fail(object_bytes.error());
  std::size_t read = 0;
  auto object = cbor_parse(*object_bytes, read, "attestationObject");
  if (!object) return fail(object.error());
  // These pointers are borrowed from `object`, and `stmt` is still used by verify_attestation
  // further down, so `object` must stay alive until then. The format and the authenticator data
  // are copied out.
  const cbor_item_t* fmt_item = cbor_at(object->get(), "fmt");
  const cbor_item_t* stmt = cbor_at(object->get(), "attStmt");
  const cbor_item_t* auth_item = cbor_at(object->get(), "authData");
  auto fmt = fmt_item ? cbor_text(fmt_item) : std::nullopt;
  auto auth_raw = auth_item ? cbor_bytes(auth_item) : std::nullopt;
  if (!fmt || !stmt || !auth_raw) return fail("attestationObject lacks fmt, attStmt or authData");
  auto auth = parse_auth_data(rp, *auth_raw);
  if (!auth) return fail(auth.error());
  // Needed before the dereferences of auth->key below and in verify_attestation: an answer without
  // the attested flag parses well but holds no key.
  if (!auth->key) return fail("no attested credential data");
  // The id is stored from the authenticator data; rawId is a second copy outside it, and the two
  // must agree.
  if (auth->cred_id != *raw_id) return fail("credential id differs from rawId");
  const std::int64_t alg = alg_of(*auth->key);
  if (std::find(state.algorithms.begin(), state.algorithms.end(), alg) == state.algorithms.end()) {
    return fail("credential public key algorithm " + std::to_string(alg) + " was not offered");
  }
  // The exclude list in the options is carried out by the browser, so it is applied again here to
  // the id that came back.
  for (const auto& excluded : state.exclude) {
    if (excluded == auth->cred_id) return fail("credential already registered");
  }
  auto attested = verify_attestation(*fmt, stmt, *auth, *auth_raw, *client_data);
  if (!attested) return fail(attested.error());

  Passkey p;
  p.cred_id = auth->cred_id;
  p.key = *auth->key;
  p.counter = auth->counter;
  if (credential.response.transports) {
    p.transports.emplace();
    for (const auto& t : *credential.response.transports) p.transports->push_back(transport_name(t));
  }
  // Always true at this point, since parse_auth_data fails without the flag; the two backup bits
  // can be either.
  p.user_verified = (auth->flags & kFlagUserVerified) != 0;
  p.backup_eligible = (auth->flags & kFlagBackupEligible) != 0;
  p.backup_state = (auth->flags & kFlagBackupState) != 0;
  p.registration_policy = "required";
  p.attestation_format = attested->format;
  p.attestation = boost::json::object{{"data", attested->data}, {"metadata", attested->metadata}};
  p.extensions = extension_outcomes(credential, *auth);
  return p;
}

AuthenticationStart start_authentication(const RelyingParty& rp, std::vector<Passkey> passkeys) {
  // There is no error return, so a failed random source leaves the challenge empty.
  // finish_authentication refuses a challenge that is not 32 bytes long, so such a ceremony cannot
  // be completed.
  Bytes challenge = crypto::random_bytes(32).value_or(Bytes{});
  boost::json::array allowed;
  for (const auto& p : passkeys) {
    boost::json::object entry{{"id", b64url(p.cred_id)}, {"type", "public-key"}};
    if (p.transports) {
      boost::json::array t;
      for (const auto& s : *p.transports) t.emplace_back(s);
      entry["transports"] = std::move(t);
    }
    allowed.push_back(std::move(entry));
  }
  AuthenticationStart out;
  out.options = boost::json::object{{"publicKey", boost::json::object{{"allowCredentials", std::move(allowed)},
                                                                      {"challenge", b64url(challenge)},
                                                                      {"rpId", rp.id},
                                                                      {"timeout", rp.timeout.count()},
                                                                      {"userVerification", "required"}}}};
  // The loop above reads the passkeys and the options encode the challenge, so both may be moved
  // only now.
  out.state = AuthenticationState{std::move(challenge), std::move(passkeys)};
  return out;
}

// The stored passkeys are only read: the new counter and the verification flag go back to the
// caller in the result.
Result<AuthenticationResult> finish_authentication(const RelyingParty& rp, const PublicKeyCredential& credential,
                                                   const AuthenticationState& state) {
  if (credential.type_ != "public-key") return fail("credential type is not public-key");
  if (state.challenge.size() != 32) return fail("no challenge was issued");
  auto raw_id = decode_b64(credential.raw_id, "rawId");
  if (!raw_id) return fail(raw_id.error());
  const Passkey* passkey = nullptr;
  for (const auto& p : state.credentials) {
    // `passkey` points into state.credentials, so the state must outlive this call's use of it. A
    // rawId outside that list ends the sign-in before anything is decoded further.
    if (p.cred_id == *raw_id) passkey = &p;
  }
  if (!passkey) return fail("credential is not one of the allowed credentials");
  auto client_data = check_client_data(rp, credential.response.client_data_json, "webauthn.get", state.challenge);
  if (!client_data) return fail(client_data.error());
  auto auth_raw = decode_b64(credential.response.authenticator_data, "authenticatorData");
  if (!auth_raw) return fail(auth_raw.error());
  auto auth = parse_auth_data(rp, *auth_raw);
  if (!auth) return fail(auth.error());
  auto signature = decode_b64(credential.response.signature, "signature");
  if (!signature) return fail(signature.error());
  // Built from the bytes as received, not from the parsed fields, because the authenticator signed
  // those bytes followed by the client data's hash.
  Bytes message = *auth_raw;
  auto client_hash = crypto::sha256(*client_data);
  message.insert(message.end(), client_hash.begin(), client_hash.end());
  auto key = to_pkey(passkey->key);
  if (!key) return fail(key.error());
  // The algorithm comes from the stored key, not from the client's answer, so the client has no
  // say in how its signature is checked.
  if (!verify_signature(key->get(), alg_of(passkey->key), message, *signature)) return fail("signature invalid");
  return AuthenticationResult{passkey->cred_id, auth->counter, (auth->flags & kFlagUserVerified) != 0};
}

}  // namespace quorindale::webauthn
