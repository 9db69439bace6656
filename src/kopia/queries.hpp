#pragma once
// The reads and writes of the Kopia server registry, with plain signatures so that the entity
// templates are instantiated once, in queries.cpp. Every failure is the database error, unchanged.
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "entity/kopia_server.hpp"

namespace quorindale::kopia {

boost::asio::awaitable<Result<entity::KopiaServer>> insert_kopia_server(const db::Db& db,
                                                                       const entity::KopiaServer& row);
// Writes every column but the id and the creation time, and reads the row back.
boost::asio::awaitable<Result<entity::KopiaServer>> update_kopia_server(const db::Db& db,
                                                                       const entity::KopiaServer& row);
// The number of rows removed (0 or 1).
boost::asio::awaitable<Result<std::uint64_t>> delete_kopia_server(const db::Db& db, Uuid id);

// The registered server with this id, or nothing.
boost::asio::awaitable<Result<std::optional<entity::KopiaServer>>> find_kopia_server_by_id(const db::Db& db, Uuid id);
// Every registered server, by name.
boost::asio::awaitable<Result<std::vector<entity::KopiaServer>>> list_kopia_servers(const db::Db& db);

}  // namespace quorindale::kopia
