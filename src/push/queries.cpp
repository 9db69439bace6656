/*
 * Builds and runs the SQL that stores, lists and deletes browser push subscriptions and mobile
 * push tokens. Both upserts follow one path: assemble a complete entity, pass it through the value
 * check, bind its fields by position and read back the row the database kept. Deletion by endpoint
 * or token goes through one shared statement that tests ownership itself, while deletion by id
 * relies on the caller having tested it. No state is kept between calls, and database errors
 * travel back in the result.
 */
#include "push/queries.hpp"

#include <utility>

#include "core/time.hpp"
#include "db/entity.hpp"

namespace quorindale::push {

namespace asio = boost::asio;
using entity::ExpoPushToken;
using entity::PushSubscription;

namespace {

// A known endpoint or token keeps its row: one statement, so two first registrations at once
// both end on the same row.
constexpr std::string_view kUpsertSubscription = R"sql(
INSERT INTO "push_subscriptions" ("id", "organization_id", "user_agent", "endpoint", "p256dh", "auth",
                                  "created_at", "user_id")
VALUES ($1, $2, $3, $4, $5, $6, $7, $8)
ON CONFLICT ("endpoint") DO UPDATE SET "p256dh" = EXCLUDED."p256dh", "auth" = EXCLUDED."auth",
  "user_agent" = EXCLUDED."user_agent", "organization_id" = EXCLUDED."organization_id",
  "user_id" = EXCLUDED."user_id"
RETURNING "id", "organization_id", "user_agent", "endpoint", "p256dh", "auth", "created_at", "user_id"
)sql";

// Only six values are bound, as a new row starts enabled and never used. On conflict, last_used_at
// is not in the SET list and so survives, whereas a null device_name overwrites the stored one.
// RETURNING yields a row on both paths.
constexpr std::string_view kUpsertToken = R"sql(
INSERT INTO "expo_push_tokens" ("id", "token", "user_id", "device_name", "platform", "enabled", "created_at",
                                "last_used_at")
VALUES ($1, $2, $3, $4, $5, TRUE, $6, NULL)
ON CONFLICT ("token") DO UPDATE SET "device_name" = EXCLUDED."device_name", "platform" = EXCLUDED."platform",
  "user_id" = EXCLUDED."user_id", "enabled" = TRUE
RETURNING "id", "token", "user_id", "device_name", "platform", "enabled", "created_at", "last_used_at"
)sql";

// Deletes the rows of `table` whose `key` is `value` and that the remover may remove: its own ($2,
// NULL for none, which matches no owner) and, for a global administrator ($3), those without owner.
// A row whose owner was deleted counts as one without: device tokens outlive their user, as their
// owner is no foreign key.
asio::awaitable<Result<std::uint64_t>> delete_removable(const db::Db& db, std::string_view table,
                                                        std::string_view key, std::string value,
                                                        const Remover& remover) {
  // Quoted once and used twice: the subquery needs the table name to tie user_id to the row being
  // deleted.
  const std::string quoted = db::quote_identifier(table);
  const std::string sql = "DELETE FROM " + quoted + " WHERE " + db::quote_identifier(key) +
                          R"( = $1 AND ("user_id" = $2 OR ($3 AND ("user_id" IS NULL OR NOT EXISTS )"
                          R"((SELECT 1 FROM "users" WHERE "users"."id" = )" +
                          quoted + R"(."user_id")))))";
  // The order must match $1, $2 and $3 in the text above.
  db::Params params(value, remover.user_id, remover.global_admin);
  co_return co_await db::execute(db, sql, params);
}

}  // namespace

// An owned row is decided by ownership alone, so a global administrator gets false for another
// user's row. A remover without user_id never equals a set owner.
bool may_remove(const Remover& remover, const std::optional<Uuid>& owner) {
  if (owner) return remover.user_id == owner;
  return remover.global_admin;
}

asio::awaitable<Result<std::optional<PushSubscription>>> find_push_subscription_by_id(const db::Db& db, Uuid id) {
  co_return co_await db::find_by_key<PushSubscription>(db, id);
}

asio::awaitable<Result<std::vector<PushSubscription>>> list_push_subscriptions(const db::Db& db,
                                                                              std::optional<Uuid> organization_id) {
  // With no organisation the filter stays without conditions and rows of all organisations come
  // back.
  db::Filter<PushSubscription> filter;
  if (organization_id) filter.eq(&PushSubscription::organization_id, *organization_id);
  filter.order_by(&PushSubscription::created_at, db::Order::Desc);
  co_return co_await db::select_all(db, filter);
}

asio::awaitable<Result<PushSubscription>> upsert_push_subscription(const db::Db& db, const NewSubscription& s) {
  // The fresh id and time count only for a new endpoint. For a known one the returned row carries
  // the older id, so callers must use that row.
  const PushSubscription row{Uuid::random(), s.organization_id, s.user_agent, s.endpoint, s.p256dh, s.auth, now_utc(),
                             s.user_id};
  auto fits = co_await db::check_values(db, row);
  if (!fits) co_return fail(fits.error());
  db::Params params(row.id, row.organization_id, row.user_agent, row.endpoint, row.p256dh, row.auth, row.created_at,
                    row.user_id);
  co_return co_await db::fetch_one<PushSubscription>(db, kUpsertSubscription, params);
}

// No owner is tested here, so the caller settles that first, with may_remove. An id that matches
// nothing is a success with count 0.
asio::awaitable<Result<std::uint64_t>> delete_push_subscription(const db::Db& db, Uuid id) {
  db::Filter<PushSubscription> filter;
  filter.eq(&PushSubscription::id, id);
  co_return co_await db::delete_where(db, filter);
}

asio::awaitable<Result<std::uint64_t>> delete_push_subscription_by_endpoint(const db::Db& db, std::string endpoint,
                                                                           const Remover& remover) {
  co_return co_await delete_removable(db, PushSubscription::kTable, "endpoint", std::move(endpoint), remover);
}

asio::awaitable<Result<ExpoPushToken>> upsert_push_token(const db::Db& db, const NewPushToken& t) {
  const ExpoPushToken row{Uuid::random(), t.token, t.user_id, t.device_name, t.platform, true, now_utc(), std::nullopt};
  auto fits = co_await db::check_values(db, row);
  if (!fits) co_return fail(fits.error());
  // The order follows $1 to $6; enabled and last_used_at are left out because the statement writes
  // them as literals.
  db::Params params(row.id, row.token, row.user_id, row.device_name, t.platform, row.created_at);
  co_return co_await db::fetch_one<ExpoPushToken>(db, kUpsertToken, params);
}

// Conditions add up: "ios" with an owner gives that user's enabled iOS tokens. An absent owner
// means tokens of all users, not tokens without one.
asio::awaitable<Result<std::vector<ExpoPushToken>>> get_push_tokens(const db::Db& db,
                                                                   std::optional<std::string> platform,
                                                                   std::optional<Uuid> owner) {
  db::Filter<ExpoPushToken> filter;
  filter.eq(&ExpoPushToken::enabled, true);
  if (platform) filter.eq(&ExpoPushToken::platform, std::move(*platform));
  if (owner) filter.eq(&ExpoPushToken::user_id, *owner);
  co_return co_await db::select_all(db, filter);
}

asio::awaitable<Result<void>> mark_push_tokens_used(const db::Db& db, const std::vector<Uuid>& ids, Timestamp now) {
  // With no ids there is nothing to update, so the database is not contacted.
  if (ids.empty()) co_return Result<void>{};
  std::vector<std::string> texts;
  texts.reserve(ids.size());
  for (const auto& id : ids) texts.push_back(id.to_string());
  // All ids travel as one text array that the statement casts to uuid[], so one update serves any
  // number of them. Repeated or unknown ids do no harm, and the row count is dropped.
  db::Params params(now, texts);
  auto n = co_await db::execute(
      db, R"(UPDATE "expo_push_tokens" SET "last_used_at" = $1 WHERE "id" = ANY($2::uuid[]))", params);
  if (!n) co_return fail(n.error());
  co_return Result<void>{};
}

asio::awaitable<Result<std::uint64_t>> delete_push_token(const db::Db& db, std::string token, const Remover& remover) {
  co_return co_await delete_removable(db, ExpoPushToken::kTable, "token", std::move(token), remover);
}

}  // namespace quorindale::push
