/*
 * Turns a key or a small Filter into one call of the generic helpers find_by_key, select_one and
 * select_all, so no SQL text is written here. Each coroutine awaits a single helper and returns
 * its Result untouched. Filters are locals of the coroutine, which keeps them alive until the
 * awaited query has finished.
 */
#include "db/queries/lookups.hpp"

namespace quorindale::db {

namespace asio = boost::asio;

Filter<entity::Metric> metric_server_id_eq(const Uuid& server_id) {
  Filter<entity::Metric> f;
  f.eq(&entity::Metric::server_id, server_id);
  return f;
}

asio::awaitable<Result<std::optional<entity::AlertRule>>> find_alert_rule_by_id(const Db& db, Uuid id) {
  co_return co_await find_by_key<entity::AlertRule>(db, id);
}

asio::awaitable<Result<std::optional<entity::AlertEvent>>> find_alert_event_by_id(const Db& db, Uuid id) {
  co_return co_await find_by_key<entity::AlertEvent>(db, id);
}

asio::awaitable<Result<std::optional<entity::NotificationChannel>>> find_notification_channel_by_id(const Db& db,
                                                                                                   Uuid id) {
  co_return co_await find_by_key<entity::NotificationChannel>(db, id);
}

asio::awaitable<Result<std::optional<entity::KopiaServer>>> find_kopia_server_by_id(const Db& db, Uuid id) {
  co_return co_await find_by_key<entity::KopiaServer>(db, id);
}

asio::awaitable<Result<std::optional<entity::CrowdsecServer>>> find_crowdsec_server(const Db& db) {
  Filter<entity::CrowdsecServer> filter;
  // The descending order decides the pick when several servers are enabled: of two rows updated at
  // 10:00 and 12:00, the 12:00 row sorts first.
  filter.eq(&entity::CrowdsecServer::enabled, true).order_by(&entity::CrowdsecServer::updated_at, Order::Desc);
  co_return co_await select_one(db, filter);
}

asio::awaitable<Result<std::vector<entity::KopiaServer>>> list_kopia_servers(const Db& db) {
  Filter<entity::KopiaServer> filter;
  filter.order_by(&entity::KopiaServer::name);
  co_return co_await select_all(db, filter);
}

}  // namespace quorindale::db
