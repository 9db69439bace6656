/*
 * Maps the registry's reads and writes onto the generic entity templates, one call each, with no
 * state kept between them.
 */
#include "kopia/queries.hpp"

#include "db/entity.hpp"

namespace quorindale::kopia {

namespace asio = boost::asio;
using entity::KopiaServer;

asio::awaitable<Result<KopiaServer>> insert_kopia_server(const db::Db& db, const KopiaServer& row) {
  co_return co_await db::insert(db, row);
}

asio::awaitable<Result<KopiaServer>> update_kopia_server(const db::Db& db, const KopiaServer& row) {
  // A column missing from this list keeps its stored value even when `row` carries another, so a
  // new editable field must be added here too.
  auto changed = db::columns(&KopiaServer::name, &KopiaServer::url, &KopiaServer::username, &KopiaServer::password,
                             &KopiaServer::enabled, &KopiaServer::updated_at);
  co_return co_await db::update(db, row, changed);
}

asio::awaitable<Result<std::uint64_t>> delete_kopia_server(const db::Db& db, Uuid id) {
  // Only the id matters for a delete by key; the other fields stay at their defaults.
  KopiaServer key{};
  key.id = id;
  co_return co_await db::delete_by_key(db, key);
}

asio::awaitable<Result<std::optional<KopiaServer>>> find_kopia_server_by_id(const db::Db& db, Uuid id) {
  co_return co_await db::find_by_key<KopiaServer>(db, id);
}

asio::awaitable<Result<std::vector<KopiaServer>>> list_kopia_servers(const db::Db& db) {
  db::Filter<KopiaServer> filter;
  filter.order_by(&KopiaServer::name);
  co_return co_await db::select_all(db, filter);
}

}  // namespace quorindale::kopia
