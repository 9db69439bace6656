#pragma once
// A new Ed25519 key pair from the local ssh-keygen, made in a temporary folder of mode 0700 under
// TMPDIR (or /tmp) that is removed on every way out. Blocks: run it on the blocking pool.
#include <string>

#include <tl/expected.hpp>

namespace quorindale::ssh_keys {

struct KeyPair {
  std::string private_key;  // the private key file, unchanged
  std::string public_key;   // the public key line, trimmed
};

// Errors: "tmpdir: {}", "invalid path", "ssh-keygen: {}", "ssh-keygen failed: {stderr}",
// "read private key: {}", "read public key: {}".
tl::expected<KeyPair, std::string> generate_ed25519_key_pair();

}  // namespace quorindale::ssh_keys
