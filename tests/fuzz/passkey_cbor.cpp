// The passkey CBOR reader and attestation checks: the depth bound holds for whatever libcbor would build, and no input crashes them.
// The reader's own file is compiled in, to reach its depth scan. An input starting with an even
// byte is an attestation object as it is, one starting with an odd byte the authenticator data
// of an attestation object of format "none" (after the relying party's hash), so that the flags,
// the credential and its COSE key are reached too.
#include "auth/webauthn.cpp"  // NOLINT: the scan and the parser are internal to it

#include "fuzz.hpp"

using namespace quorindale;

namespace {

// The nesting of arrays, maps and tags in a built item, without recursion.
std::size_t built_depth(cbor_item_t* root) {
  std::size_t deepest = 0;
  std::vector<cbor_item_t*> held;  // the references cbor_tag_item hands out
  std::vector<std::pair<cbor_item_t*, std::size_t>> todo{{root, 0}};
  while (!todo.empty()) {
    const auto [item, depth] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, depth);
    if (cbor_isa_array(item)) {
      deepest = std::max(deepest, depth + 1);
      for (std::size_t i = 0; i < cbor_array_size(item); ++i) todo.emplace_back(cbor_array_handle(item)[i], depth + 1);
    } else if (cbor_isa_map(item)) {
      deepest = std::max(deepest, depth + 1);
      for (std::size_t i = 0; i < cbor_map_size(item); ++i) {
        todo.emplace_back(cbor_map_handle(item)[i].key, depth + 1);
        todo.emplace_back(cbor_map_handle(item)[i].value, depth + 1);
      }
    } else if (cbor_isa_tag(item)) {
      deepest = std::max(deepest, depth + 1);
      held.push_back(cbor_tag_item(item));
      todo.emplace_back(held.back(), depth + 1);
    }
  }
  for (auto* h : held) cbor_decref(&h);
  return deepest;
}

void check_depth_scan(std::span<const std::uint8_t> bytes) {
  const auto scanned = webauthn::cbor_depth(bytes);
  // libcbor takes the memory an array's or a map's head claims before reading its items, so it is
  // given only what the scan saw whole, as the reader does (a scan that passes texts libcbor reads as
  // deeper is what this looks for).
  if (!scanned || *scanned > webauthn::kMaxCborDepth) return;
  cbor_load_result result{};
  cbor_item_t* item = cbor_load(bytes.data(), bytes.size(), &result);
  const bool loaded = item && result.error.code == CBOR_ERR_NONE;
  if (loaded) {
    // What libcbor builds is no deeper than the scan found (an empty array or map of known length
    // at the bottom being the one level the scan need not count).
    const std::size_t built = built_depth(item);
    FUZZ_CHECK(built <= *scanned + 1);
    FUZZ_CHECK(built >= *scanned);
  }
  if (item) cbor_decref(&item);
  std::size_t read = 0;
  auto parsed = webauthn::cbor_parse(bytes, read, "attestationObject");
  if (parsed) {
    FUZZ_CHECK(scanned && *scanned <= webauthn::kMaxCborDepth);
    FUZZ_CHECK(read <= bytes.size());
  }
}

std::vector<std::uint8_t> none_attestation(std::span<const std::uint8_t> auth_data) {
  std::vector<std::uint8_t> out = {0xA3, 0x63, 'f', 'm', 't', 0x64, 'n', 'o', 'n', 'e', 0x67, 'a', 't', 't', 'S', 't', 'm', 't', 0xA0,
                                   0x68, 'a', 'u', 't', 'h', 'D', 'a', 't', 'a', 0x59};
  out.push_back(static_cast<std::uint8_t>(auth_data.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(auth_data.size()));
  out.insert(out.end(), auth_data.begin(), auth_data.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 60000) return 0;
  static const auto rp = webauthn::build_relying_party("example.com", "https://example.com").value();
  static const webauthn::RegistrationState state = [] {
    webauthn::RegistrationState s;
    s.challenge = crypto::Bytes(32, 7);
    s.user_handle = crypto::Bytes(16, 1);
    s.algorithms = {-7, -257};
    return s;
  }();
  static const std::string client_data = crypto::base64url_encode(crypto::as_bytes(
      R"({"type":"webauthn.create","challenge":")" + crypto::base64url_encode(state.challenge) +
      R"(","origin":"https://example.com","crossOrigin":false})"));

  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  std::vector<std::uint8_t> object;
  crypto::Bytes raw_id{1, 2, 3};
  if (data[0] % 2 == 0) {
    object.assign(rest.begin(), rest.end());
  } else {
    const auto hash = crypto::sha256(crypto::as_bytes(rp.id));
    crypto::Bytes auth(hash.begin(), hash.end());
    auth.insert(auth.end(), rest.begin(), rest.end());
    // The credential id the authenticator data names, so that the checks go on past it.
    if (auth.size() >= 55) {
      const std::size_t len = (std::size_t{auth[53]} << 8) | auth[54];
      if (auth.size() >= 55 + len) raw_id.assign(auth.begin() + 55, auth.begin() + 55 + static_cast<std::ptrdiff_t>(len));
    }
    object = none_attestation(auth);
  }
  check_depth_scan(object);

  webauthn::RegisterPublicKeyCredential credential;
  credential.id = credential.raw_id = crypto::base64url_encode(raw_id);
  credential.type_ = "public-key";
  credential.response.client_data_json = client_data;
  credential.response.attestation_object = crypto::base64url_encode(object);
  auto finished = webauthn::finish_registration(rp, credential, state);
  if (finished) {
    // A passkey accepted is one that reads back from its stored text.
    auto again = webauthn::passkey_from_text(webauthn::passkey_to_text(*finished));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(webauthn::passkey_to_text(*again) == webauthn::passkey_to_text(*finished));
  }
  return 0;
}
