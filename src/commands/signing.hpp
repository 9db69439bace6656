#pragma once
// The signature of a queued command: HMAC-SHA256 over the command's id, server id, type, payload
// signing text, issue and expiry times joined by ":", keyed with the key derived from the target
// server's API key. Agents rebuild the same text from the command they receive and verify it with
// their own key, so the text forms here are a protocol: they never change.
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/crypto.hpp"
#include "core/time.hpp"
#include "entity/command.hpp"

namespace quorindale::commands {

// The signing text of a JSON value: compact, object members in ascending byte order of their
// keys, keys written as they are, strings with only the backslash and the double quote escaped,
// integers in plain decimal and other numbers as the shortest text that reads back as the same
// double ("100.0", "1e+16", "1.5e-7").
std::string canonical_payload_text(const boost::json::value& payload);

// 64 lower-case hexadecimal digits.
std::string sign_command(std::string_view id, std::string_view server_id, std::string_view command_type,
                         std::string_view payload, std::string_view issued_at, std::string_view expires_at,
                         const crypto::Key& key);

// The signature of a stored command for the server with that API key (the key derived afresh).
std::string command_signature(const entity::Command& command, std::string_view server_api_key);

// A signed command's issue time: `now` cut to the whole second.
Timestamp command_issue_time(Timestamp now);

}  // namespace quorindale::commands
