#pragma once
// A person who can log in. Holds stored credentials: never written into a JSON answer.
// `password_hash` is an Argon2id PHC string; `totp_secret` is in the encrypted-secret form.
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct User {
  static constexpr std::string_view kTable = "users";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;  // also the subject of the user's tokens
  std::string username;
  std::optional<std::string> email;
  std::optional<std::string> display_name;
  std::string password_hash;  // PHC string; never in JSON
  bool is_global_admin{};
  bool is_active{};
  bool must_reset_password{};
  std::optional<Timestamp> password_changed_at;
  std::optional<Timestamp> last_login_at;
  std::int32_t token_version{};  // raising it revokes every token issued before
  std::optional<std::string> totp_secret;  // encrypted-secret form; never in JSON
  bool totp_enabled{};
  Timestamp created_at;
  Timestamp updated_at;
};

BOOST_DESCRIBE_STRUCT(User, (), (id, username, email, display_name, password_hash, is_global_admin,
    is_active, must_reset_password, password_changed_at, last_login_at, token_version, totp_secret,
    totp_enabled, created_at, updated_at))

}  // namespace quorindale::entity
