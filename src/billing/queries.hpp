#pragma once
// The statements of the billing routes, with plain signatures so that the entity-layer templates
// are instantiated once, in queries.cpp. Every failure is the database error, unchanged.
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/result.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "entity/billing_overhead.hpp"
#include "entity/server.hpp"
#include "entity/server_group.hpp"

namespace quorindale::billing {

// The stored value of the "billing" settings row, or nothing when the row does not exist.
boost::asio::awaitable<Result<std::optional<boost::json::value>>> load_billing_value(const db::Db& db);
// Creates the row or replaces its whole value, in one statement (so two first updates at once
// cannot collide on the key).
boost::asio::awaitable<Result<void>> store_billing_value(const db::Db& db, const boost::json::value& value, Timestamp now);

// Every overhead item, oldest first (ties by id), so that equal amounts keep a stable order.
boost::asio::awaitable<Result<std::vector<entity::BillingOverhead>>> list_overhead(const db::Db& db);
boost::asio::awaitable<Result<std::optional<entity::BillingOverhead>>> find_overhead(const db::Db& db, Uuid id);
boost::asio::awaitable<Result<entity::BillingOverhead>> insert_overhead(const db::Db& db,
                                                                        const entity::BillingOverhead& row);
// Writes name, amount, notes and updated_at of the row with that id and reads it back.
boost::asio::awaitable<Result<entity::BillingOverhead>> update_overhead(const db::Db& db,
                                                                        const entity::BillingOverhead& row);
// The number of rows removed (0 or 1).
boost::asio::awaitable<Result<std::uint64_t>> delete_overhead(const db::Db& db, Uuid id);

// Every server group of every organisation.
boost::asio::awaitable<Result<std::vector<entity::ServerGroup>>> list_all_groups(const db::Db& db);
// Writes the six billing columns of the server row and reads the row back.
boost::asio::awaitable<Result<entity::Server>> store_server_billing(const db::Db& db, const entity::Server& row);

}  // namespace quorindale::billing
