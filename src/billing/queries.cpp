/*
 * Holds the database access for billing: the settings value in app_settings, the overhead items,
 * the server groups and the billing columns of a server. Each function is a coroutine that runs
 * one statement and hands a failure back as a Result, leaving status codes to the handlers. The
 * updates name their columns, so a row read earlier can be written back without touching its other
 * fields.
 */
#include "billing/queries.hpp"

#include "db/entity.hpp"
#include "entity/app_settings.hpp"

namespace quorindale::billing {

namespace asio = boost::asio;
using entity::BillingOverhead;
using entity::Server;

// Keeps three outcomes apart: a failed query is an error, a missing row is a success holding an
// empty optional, and a found row gives its value.
asio::awaitable<Result<std::optional<boost::json::value>>> load_billing_value(const db::Db& db) {
  const std::string key(entity::AppSettings::kBillingKey);
  auto row = co_await db::find_by_key<entity::AppSettings>(db, key);
  if (!row) co_return fail(row.error());
  if (!*row) co_return std::optional<boost::json::value>{};
  co_return std::optional<boost::json::value>(std::move((*row)->value));
}

asio::awaitable<Result<void>> store_billing_value(const db::Db& db, const boost::json::value& value, Timestamp now) {
  // One statement covers both the first save and later ones. The parameters below must be added in
  // the order of $1 to $3.
  static const std::string sql =
      "INSERT INTO \"app_settings\" (\"key\", \"value\", \"updated_at\") VALUES ($1, $2, $3) "
      "ON CONFLICT (\"key\") DO UPDATE SET \"value\" = EXCLUDED.\"value\", \"updated_at\" = EXCLUDED.\"updated_at\"";
  db::Params params;
  params.add(std::string(entity::AppSettings::kBillingKey));
  params.add(value);
  params.add(now);
  auto done = co_await db::execute(db, sql, params);
  if (!done) co_return fail(done.error());
  co_return Result<void>{};
}

asio::awaitable<Result<std::vector<BillingOverhead>>> list_overhead(const db::Db& db) {
  db::Filter<BillingOverhead> all;
  // The id settles ties between items created at the same moment, so the order is the same on
  // every call.
  all.order_by(&BillingOverhead::created_at).order_by(&BillingOverhead::id);
  co_return co_await db::select_all(db, all);
}

asio::awaitable<Result<std::optional<BillingOverhead>>> find_overhead(const db::Db& db, Uuid id) {
  co_return co_await db::find_by_key<BillingOverhead>(db, id);
}

asio::awaitable<Result<BillingOverhead>> insert_overhead(const db::Db& db, const BillingOverhead& row) {
  co_return co_await db::insert(db, row);
}

asio::awaitable<Result<BillingOverhead>> update_overhead(const db::Db& db, const BillingOverhead& row) {
  // created_at is left out, so an edit cannot alter it.
  auto changed = db::columns(&BillingOverhead::name, &BillingOverhead::amount_ttc, &BillingOverhead::notes,
                             &BillingOverhead::updated_at);
  co_return co_await db::update(db, row, changed);
}

asio::awaitable<Result<std::uint64_t>> delete_overhead(const db::Db& db, Uuid id) {
  // Only the id is filled in, as the delete goes by key. The returned count tells the caller
  // whether a row existed.
  BillingOverhead key{};
  key.id = id;
  co_return co_await db::delete_by_key(db, key);
}

asio::awaitable<Result<std::vector<entity::ServerGroup>>> list_all_groups(const db::Db& db) {
  co_return co_await db::select_all<entity::ServerGroup>(db);
}

asio::awaitable<Result<Server>> store_server_billing(const db::Db& db, const Server& row) {
  auto changed = db::columns(&Server::billing_cost_server_ttc, &Server::billing_cost_maintenance_ttc,
                             &Server::billing_cost_extra_ttc, &Server::billing_revenue_ttc, &Server::billing_notes,
                             &Server::billing_vat_applicable);
  co_return co_await db::update(db, row, changed);
}

}  // namespace quorindale::billing
