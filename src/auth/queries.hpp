#pragma once
// Queries over user accounts that sign-in needs: the lookup by (normalised) user name, the passkey
// condition, the second-factor questions of a login, the login time and the password change.
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "db/entity.hpp"
#include "entity/user.hpp"
#include "entity/user_passkey.hpp"

namespace quorindale::db {

// The condition "users.username equals `username`" (exact comparison; the text is copied).
Filter<entity::User> user_username_eq(std::string_view username);
// The condition "user_passkeys.user_id equals `user_id`".
Filter<entity::UserPasskey> select_passkeys_of_user(const Uuid& user_id);

// Does the user owe a second factor: TOTP on, or at least one passkey. No row: false.
boost::asio::awaitable<Result<bool>> user_has_two_factor(const Db& db, Uuid user_id);
// The methods a pending login may complete with, always in the order "totp", "passkey",
// "recovery_code"; "recovery_code" comes with any other method. No row: empty.
boost::asio::awaitable<Result<std::vector<std::string>>> list_two_factor_methods(const Db& db, Uuid user_id);

// Sets last_login_at and updated_at to `now`; nothing else changes.
boost::asio::awaitable<Result<std::uint64_t>> record_login(const Db& db, Uuid user_id, Timestamp now);

// Stores a new password hash, clears the forced reset, stamps password_changed_at and updated_at
// with `now`, and raises token_version by one in the same statement, so that concurrent changes
// each end every earlier token generation. Returns the row as stored; no row is an error.
boost::asio::awaitable<Result<entity::User>> store_new_password(const Db& db, Uuid user_id, std::string password_hash,
                                                                Timestamp now);

}  // namespace quorindale::db
