#include "ssh_keys/key_form.hpp"

#include <cstdint>
#include <string>

#include "core/crypto.hpp"

namespace quorindale::ssh_keys {

namespace {

constexpr std::string_view kOpensshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpensshEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};

// The cipher name of an OpenSSH key: the magic, then a 32-bit big-endian length and the name. Only
// the head of the armoured body is decoded: 64 symbols give 48 bytes, enough for the magic and the
// longest cipher name OpenSSH writes ("chacha20-poly1305@openssh.com", 29 bytes).
bool openssh_key_is_encrypted(std::string_view text) {
  auto begin = text.find(kOpensshBegin);
  if (begin == std::string_view::npos) return false;
  auto body_start = begin + kOpensshBegin.size();
  auto end = text.find(kOpensshEnd, body_start);
  std::string_view body = text.substr(body_start, end == std::string_view::npos ? std::string_view::npos : end - body_start);
  std::string symbols;
  bool padded = false;
  for (char c : body) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    symbols.push_back(c);
    padded = padded || c == '=';
    if (symbols.size() == 64) break;
  }
  // A head cut inside the body ends on whole groups; a short body is decoded with its padding.
  if (!padded) symbols.resize(symbols.size() - symbols.size() % 4);
  auto head = crypto::base64_decode(symbols, crypto::Base64Alphabet::Standard, crypto::Base64Padding::Optional);
  if (!head || head->size() < kMagic.size() + 4) return false;
  std::string_view bytes(reinterpret_cast<const char*>(head->data()), head->size());
  if (!bytes.starts_with(kMagic)) return false;
  std::uint32_t len = 0;
  for (std::size_t i = 0; i < 4; ++i) len = (len << 8) | static_cast<unsigned char>(bytes[kMagic.size() + i]);
  std::string_view cipher = bytes.substr(kMagic.size() + 4);
  // A name longer than the decoded head is not "none" either.
  if (len > cipher.size()) return len != 4;
  return cipher.substr(0, len) != "none";
}

// A traditional PEM key's encryption header as OpenSSL reads it: a line that starts with
// "Proc-Type:", then any spaces and tabs, "4,", any spaces and tabs, "ENCRYPTED" in capitals, and
// nothing but spaces, tabs and a CR after it ("Proc-Type:4,ENCRYPTED", "Proc-Type: 4,\tENCRYPTED ").
bool proc_type_encrypted(std::string_view t) {
  constexpr std::string_view kName = "Proc-Type:";
  auto blanks = [&](std::size_t i) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
    return i;
  };
  for (std::size_t at = t.find(kName); at != std::string_view::npos; at = t.find(kName, at + 1)) {
    if (at > 0 && t[at - 1] != '\n') continue;
    std::size_t i = blanks(at + kName.size());
    if (t.substr(i, 2) != "4,") continue;
    i = blanks(i + 2);
    if (t.substr(i, 9) != "ENCRYPTED") continue;
    i = blanks(i + 9);
    while (i < t.size() && t[i] == '\r') i = blanks(i + 1);
    if (i >= t.size() || t[i] == '\n') return true;
  }
  return false;
}

}  // namespace

bool needs_passphrase(std::string_view t) {
  if (t.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos) return true;
  if (t.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos || proc_type_encrypted(t)) return true;
  return openssh_key_is_encrypted(t);
}

}  // namespace quorindale::ssh_keys
