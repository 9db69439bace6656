/*
 * Reads server rows through the shared entity helpers: a key lookup for one id, and a filter
 * handed to select_all for the lists.
 */
#include "servers/queries.hpp"

#include "db/pool.hpp"

namespace quorindale::db {

namespace asio = boost::asio;

asio::awaitable<Result<std::optional<entity::Server>>> find_server_by_id(const Db& db, Uuid id) {
  co_return co_await find_by_key<entity::Server>(db, id);
}

asio::awaitable<Result<std::vector<entity::Server>>> find_servers_by_api_keys(const Db& db,
                                                                             std::vector<std::string> api_keys) {
  // No order is set and unmatched keys leave no gap, so callers must pair rows with keys by
  // api_key, not by position.
  Filter<entity::Server> filter;
  filter.in(&entity::Server::api_key, api_keys);
  co_return co_await select_all(db, filter);
}

asio::awaitable<Result<std::vector<entity::Server>>> list_all_servers(const Db& db,
                                                                     std::optional<Uuid> organization_id) {
  Filter<entity::Server> filter;
  // Without an id no condition is added, and rows of every organisation come back.
  if (organization_id) filter.eq(&entity::Server::organization_id, *organization_id);
  filter.order_by(&entity::Server::hostname);
  co_return co_await select_all(db, filter);
}

}  // namespace quorindale::db
