#pragma once
// A registered WebAuthn passkey. Holds stored credentials: never written into a JSON answer.
// `public_key_der` holds the serialised passkey as UTF-8 JSON bytes (no DER despite the name); the
// record keeps the bytes as they are and the passkey code validates them.
#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct UserPasskey {
  static constexpr std::string_view kTable = "user_passkeys";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;
  Uuid user_id;
  std::string credential_id;  // URL-safe base64 without padding; never in JSON
  std::vector<std::uint8_t> public_key_der;  // bytea; never in JSON
  std::int32_t counter{};  // signature counter; 0 at registration
  std::string label;
  std::optional<boost::json::value> transports;  // absent at registration
  Timestamp created_at;
};

BOOST_DESCRIBE_STRUCT(UserPasskey, (), (id, user_id, credential_id, public_key_der, counter, label,
    transports, created_at))

}  // namespace quorindale::entity
