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

boost::asio::awaitable<Result<std::optional<entity::Server>>> find_server_by_id(const Db& db, Uuid id);
// The servers whose stored key is one of `api_keys`, exactly: case and surrounding blanks count.
// One statement however many keys (bound as one array).
boost::asio::awaitable<Result<std::vector<entity::Server>>> find_servers_by_api_keys(const Db& db,
                                                                                    std::vector<std::string> api_keys);

// Every server (or every server of one organisation), by host name in the database's text order.
boost::asio::awaitable<Result<std::vector<entity::Server>>> list_all_servers(const Db& db,
                                                                            std::optional<Uuid> organization_id);

}  // namespace quorindale::db
