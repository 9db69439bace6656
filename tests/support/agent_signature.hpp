#pragma once
// The agent's side of a command signature, written separately from the server's code with OpenSSL
// directly: HKDF-SHA256 (salt "quorindale-kdf-salt-v1", input the agent's API key, info
// "command-sign-v1", 32 bytes) gives the key; HMAC-SHA256 over
// "id:server_id:command_type:payload_text:issued_at:expires_at" gives the signature, as 64
// lower-case hexadecimal digits.
#include <string>
#include <string_view>

namespace quorindale::test {

std::string agent_signature(std::string_view api_key, std::string_view id, std::string_view server_id,
                            std::string_view command_type, std::string_view payload_text, std::string_view issued_at,
                            std::string_view expires_at);

}  // namespace quorindale::test
