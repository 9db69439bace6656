#pragma once
// One two-factor recovery code of a user, kept only as a hash. Holds stored credentials: never
// written into a JSON answer.
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct UserRecoveryCode {
  static constexpr std::string_view kTable = "user_recovery_codes";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;
  Uuid user_id;
  std::string code_hash;  // PHC string; never in JSON
  std::optional<Timestamp> used_at;  // absent while the code is unused
  Timestamp created_at;
};

BOOST_DESCRIBE_STRUCT(UserRecoveryCode, (), (id, user_id, code_hash, used_at, created_at))

}  // namespace quorindale::entity
