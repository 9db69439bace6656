/*
 * Builds and runs the account queries behind sign-in, binding values as parameters and handing
 * database errors to the caller as failed results. Both second-factor questions go through
 * has_passkey, which uses the same filter as the passkey handlers, so they agree on which rows
 * belong to a user. A missing user is an ordinary answer for these questions but an error for the
 * password change.
 */
#include "auth/queries.hpp"

#include "db/error.hpp"

namespace quorindale::db {

namespace asio = boost::asio;

namespace {

// Counts rows without decoding them, so a passkey whose record is unreadable still counts as a
// second factor.
asio::awaitable<Result<bool>> has_passkey(const Db& db, Uuid user_id) {
  auto filter = select_passkeys_of_user(user_id);
  auto n = co_await count(db, filter);
  if (!n) co_return fail(n.error());
  co_return *n > 0;
}

}  // namespace

Filter<entity::User> user_username_eq(std::string_view username) {
  Filter<entity::User> f;
  f.eq(&entity::User::username, std::string(username));
  return f;
}

Filter<entity::UserPasskey> select_passkeys_of_user(const Uuid& user_id) {
  Filter<entity::UserPasskey> f;
  f.eq(&entity::UserPasskey::user_id, user_id);
  return f;
}

asio::awaitable<Result<bool>> user_has_two_factor(const Db& db, Uuid user_id) {
  auto user = co_await find_by_key<entity::User>(db, user_id);
  if (!user) co_return fail(user.error());
  if (!*user) co_return false;
  // TOTP settles the answer, which saves the passkey query.
  if ((*user)->totp_enabled) co_return true;
  co_return co_await has_passkey(db, user_id);
}

asio::awaitable<Result<std::vector<std::string>>> list_two_factor_methods(const Db& db, Uuid user_id) {
  auto user = co_await find_by_key<entity::User>(db, user_id);
  if (!user) co_return fail(user.error());
  std::vector<std::string> methods;
  if (!*user) co_return methods;
  if ((*user)->totp_enabled) methods.emplace_back("totp");
  auto passkey = co_await has_passkey(db, user_id);
  if (!passkey) co_return fail(passkey.error());
  if (*passkey) methods.emplace_back("passkey");
  // A user with a passkey and no TOTP gets "passkey" and "recovery_code"; one with neither gets an
  // empty list, where user_has_two_factor says false.
  if (!methods.empty()) methods.emplace_back("recovery_code");
  co_return methods;
}

asio::awaitable<Result<std::uint64_t>> record_login(const Db& db, Uuid user_id, Timestamp now) {
  Params params;
  params.add(now);
  params.add(user_id);
  co_return co_await execute(db, R"(UPDATE "users" SET "last_login_at" = $1, "updated_at" = $1 WHERE "id" = $2)",
                             params);
}

asio::awaitable<Result<entity::User>> store_new_password(const Db& db, Uuid user_id, std::string password_hash,
                                                         Timestamp now) {
  // The increment reads the row's current value, so two changes starting from version 4 end at 6.
  // RETURNING hands back the raised version without a second read that could see a later change.
  static const std::string sql =
      R"(UPDATE "users" SET "password_hash" = $1, "must_reset_password" = FALSE, "password_changed_at" = $2, )"
      R"("updated_at" = $2, "token_version" = "users"."token_version" + 1 WHERE "users"."id" = $3 RETURNING )" +
      meta<entity::User>().select_list;
  Params params;
  params.add(password_hash);
  params.add(now);
  params.add(user_id);
  auto row = co_await fetch_optional<entity::User>(db, sql, params);
  if (!row) co_return fail(row.error());
  if (!*row) co_return fail(records_not_updated("users"));
  co_return std::move(**row);
}

}  // namespace quorindale::db
