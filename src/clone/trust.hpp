#pragma once
// Lets a clone's source log in to its target as root: the source's root RSA public key is read (the
// pair made first when there is none) and appended once to the target's root authorized_keys.
#include <cstdint>
#include <string>
#include <string_view>

#include "ssh/client.hpp"

namespace quorindale::clone {

// Reads /root/.ssh/id_rsa.pub on the source, making the pair when it cannot be read; the key text
// trimmed, or the SSH error, or "Failed to get source public key: {stderr}". Blocking.
tl::expected<std::string, std::string> read_or_create_source_public_key(const ssh::Target& source,
                                                                        std::uint64_t timeout_secs,
                                                                        const ssh::HostKeyCheck& check);

// True for exactly one OpenSSH public-key line: a key type (ssh-ed25519, ssh-rsa, ecdsa-sha2-nistp256,
// -384 or -521, or their sk- forms), one blank, the base64 blob, optionally one blank and a comment
// of printable characters; no options, no line break, no second key.
bool is_single_public_key_line(std::string_view key);

// The command that appends the key to the target's root authorized_keys unless a line already
// holds it, with the key quoted as one shell word in both places.
std::string deploy_key_command(std::string_view public_key);

// Runs that command on the target (15 s); its output, or the SSH error. Blocking.
ssh::CommandResult deploy_public_key_to_target(const ssh::Target& target, std::string_view public_key,
                                               std::uint64_t timeout_secs, const ssh::HostKeyCheck& check);

}  // namespace quorindale::clone
