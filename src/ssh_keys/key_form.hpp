#pragma once
// What the text of an uploaded private key says about itself, read from its own form (no key is
// parsed or used here).
#include <string_view>

namespace quorindale::ssh_keys {

// True when the key is protected by a pass phrase in one of the forms ssh-keygen and OpenSSL write:
// an OpenSSH key ("openssh-key-v1") whose cipher is not "none", a traditional PEM key with
// "Proc-Type: 4,ENCRYPTED" (spelled with the blanks OpenSSL allows), or a PKCS#8 "ENCRYPTED
// PRIVATE KEY". The server has no pass phrase to
// give such a key, so it could never connect with it. Text in none of these forms is not judged.
bool needs_passphrase(std::string_view key_text);

}  // namespace quorindale::ssh_keys
