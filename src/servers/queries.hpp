#pragma once
// The server registry's reads: one server by id or by agent key, and the server list. A missing row
// is an empty optional, never an error; every other failure is the database error, handed back
// unchanged (nothing here logs, retries or caches).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "db/entity.hpp"
#include "db/fwd.hpp"
#include "entity/server.hpp"

namespace quorindale::db {

// servers.<column> = text, compared byte for byte (`api_key`, `firewall_status`, ...).
template <class M>
Filter<entity::Server> server_column_eq_str(M entity::Server::*column, std::string_view text) {
  Filter<entity::Server> f;
  f.eq(column, text);
  return f;
}

boost::asio::awaitable<Result<std::optional<entity::Server>>> find_server_by_id(const Db& db, Uuid id);
// The exact stored key: case and surrounding blanks count.
boost::asio::awaitable<Result<std::optional<entity::Server>>> find_server_by_api_key(const Db& db,
                                                                                    std::string api_key);

// Every server (or every server of one organisation), by host name in the database's text order.
boost::asio::awaitable<Result<std::vector<entity::Server>>> list_all_servers(const Db& db,
                                                                            std::optional<Uuid> organization_id);

}  // namespace quorindale::db
