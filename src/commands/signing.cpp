/*
 * Builds the text that a command's signature covers and computes the signature. command_signature
 * derives the key from the server's API key, turns the command's fields into text and passes them
 * to sign_command, which joins them and runs HMAC-SHA256. The id, payload and both times must have
 * their final values before it is called, since a later change to them no longer matches the
 * signature.
 */
#include "commands/signing.hpp"

#include <vector>

#include "commands/records.hpp"
#include "core/json.hpp"

namespace quorindale::commands {

namespace {

void append_string(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
}

// Appends to one shared string while it recurses. Integers and doubles stay apart in the text: the
// integer 100 gives 100, the double gives 100.0.
void append_canonical(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; return;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); return;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); return;
    case boost::json::kind::double_: {
      // The shared writer's form: shortest round trip, the exponent always with its sign.
      json::format_float(out, v.get_double(), false);
      return;
    }
    case boost::json::kind::string: append_string(out, v.get_string()); return;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        append_canonical(out, e);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      // The same ordering that write_sorted_json uses, so the order sent and the order signed
      // cannot drift apart.
      const auto members = sorted_members(v.get_object());
      out += '{';
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i) out += ',';
        out += '"';
        out += members[i]->key();
        out += "\":";
        append_canonical(out, members[i]->value());
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

// For example, {"b": [1, true], "a": "x"} becomes {"a":"x","b":[1,true]}.
std::string canonical_payload_text(const boost::json::value& payload) {
  std::string out;
  append_canonical(out, payload);
  return out;
}

std::string sign_command(std::string_view id, std::string_view server_id, std::string_view command_type,
                         std::string_view payload, std::string_view issued_at, std::string_view expires_at,
                         const crypto::Key& key) {
  // The extra 5 is for the colons between the six pieces.
  std::string message;
  message.reserve(id.size() + server_id.size() + command_type.size() + payload.size() + issued_at.size() +
                  expires_at.size() + 5);
  bool first = true;
  // The order of the pieces is part of the signed text; swapping two of them changes every
  // signature.
  for (std::string_view piece : {id, server_id, command_type, payload, issued_at, expires_at}) {
    if (!first) message += ':';
    first = false;
    message += piece;
  }
  auto mac = crypto::hmac_sha256(key, crypto::as_bytes(message));
  return crypto::hex_encode(mac);
}

std::string command_signature(const entity::Command& command, std::string_view server_api_key) {
  const auto key = crypto::derive_command_signature_key(server_api_key);
  // The temporary strings live until the call has returned, so the views sign_command takes of
  // them stay valid.
  return sign_command(command.id.to_string(), command.server_id.to_string(), command.command_type,
                      canonical_payload_text(command.payload), command_time_text(command.issued_at),
                      command_time_text(command.expires_at), key);
}

// 10:00:00.734512 becomes 10:00:00.000000, still in microseconds, so its text has no fraction.
Timestamp command_issue_time(Timestamp now) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::floor<std::chrono::seconds>(now));
}

}  // namespace quorindale::commands
