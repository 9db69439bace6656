#pragma once
// Lookups of one row by key of the subsystems still to come (alerts, channels, Kopia,
// CrowdSec), each to move into its subsystem's folder when that lands; the server lookups live in
// servers/queries.hpp. A missing row is an empty optional, never an error; every other failure
// is the database error, handed back unchanged (nothing here logs, retries or caches).
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "db/entity.hpp"
#include "db/pool.hpp"
#include "entity/alert_event.hpp"
#include "entity/alert_rule.hpp"
#include "entity/crowdsec_server.hpp"
#include "entity/kopia_server.hpp"
#include "entity/metric.hpp"
#include "entity/notification_channel.hpp"

namespace quorindale::db {

// ---- column conditions ---------------------------------------------------------------------

// metrics.server_id = id.
Filter<entity::Metric> metric_server_id_eq(const Uuid& server_id);

// ---- lookups by key ------------------------------------------------------------------------

boost::asio::awaitable<Result<std::optional<entity::AlertRule>>> find_alert_rule_by_id(const Db& db, Uuid id);
boost::asio::awaitable<Result<std::optional<entity::AlertEvent>>> find_alert_event_by_id(const Db& db, Uuid id);
boost::asio::awaitable<Result<std::optional<entity::NotificationChannel>>> find_notification_channel_by_id(
    const Db& db, Uuid id);
boost::asio::awaitable<Result<std::optional<entity::KopiaServer>>> find_kopia_server_by_id(const Db& db, Uuid id);
// The active CrowdSec server: of the enabled rows, the one updated last.
boost::asio::awaitable<Result<std::optional<entity::CrowdsecServer>>> find_crowdsec_server(const Db& db);

// ---- lists ---------------------------------------------------------------------------------

// Every Kopia server, by name.
boost::asio::awaitable<Result<std::vector<entity::KopiaServer>>> list_kopia_servers(const Db& db);

}  // namespace quorindale::db
