#pragma once
// The statements of the CrowdSec routes: the CrowdSec server records, and the reads of the local
// copies (decisions, alerts, machines, bouncers) of one CrowdSec server. Every value is bound;
// column names come from program constants only.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>
#include <boost/json/value.hpp>

#include "core/result.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "db/fwd.hpp"
#include "entity/crowdsec_alert.hpp"
#include "entity/crowdsec_bouncer.hpp"
#include "entity/crowdsec_decision.hpp"
#include "entity/crowdsec_machine.hpp"
#include "entity/crowdsec_server.hpp"

namespace quorindale::crowdsec {

// ---- CrowdSec server records ----------------------------------------------------------------------

boost::asio::awaitable<Result<std::vector<entity::CrowdsecServer>>> list_crowdsec_server_rows(const db::Db& db);
boost::asio::awaitable<Result<std::optional<entity::CrowdsecServer>>> find_crowdsec_server_row(const db::Db& db,
                                                                                                 Uuid id);
boost::asio::awaitable<Result<entity::CrowdsecServer>> insert_crowdsec_server_row(const db::Db& db,
                                                                                  const entity::CrowdsecServer& row);
// Sets the named columns (by column name, from the handler's own list) of the row with `row.id`.
boost::asio::awaitable<Result<entity::CrowdsecServer>> update_crowdsec_server_row(
    const db::Db& db, const entity::CrowdsecServer& row, const std::vector<std::string>& changed);
boost::asio::awaitable<Result<std::uint64_t>> delete_crowdsec_server_row(const db::Db& db, Uuid id);

// ---- decisions --------------------------------------------------------------------------------------

// Equality filters on text columns and the one substring filter, all optional.
struct DecisionFilter {
  std::optional<std::string> scope, value, type, origin, scenario, ip, range;
  // true: still in force (no end, or an end to come); false: expired.
  std::optional<bool> active;
};
// Newest fetched first.
boost::asio::awaitable<Result<std::vector<entity::CrowdsecDecision>>> find_crowdsec_decisions(
    const db::Db& db, Uuid server_id, const DecisionFilter& filter, std::int64_t limit, std::int64_t offset);

// ---- alerts -----------------------------------------------------------------------------------------

struct AlertFilter {
  std::optional<std::string> scope, value, scenario;
  std::optional<Timestamp> since, until;
};
// Newest remote creation first (alerts without one first, as PostgreSQL orders NULLs).
boost::asio::awaitable<Result<std::vector<entity::CrowdsecAlert>>> find_crowdsec_alerts(const db::Db& db,
                                                                                        Uuid server_id,
                                                                                        const AlertFilter& filter,
                                                                                        std::int64_t limit);
boost::asio::awaitable<Result<std::optional<entity::CrowdsecAlert>>> find_crowdsec_alert(const db::Db& db,
                                                                                        Uuid server_id,
                                                                                        std::int64_t lapi_id);

// ---- machines and bouncers ------------------------------------------------------------------------

boost::asio::awaitable<Result<std::vector<entity::CrowdsecMachine>>> find_crowdsec_machines(const db::Db& db,
                                                                                            Uuid server_id);
boost::asio::awaitable<Result<std::vector<entity::CrowdsecBouncer>>> find_crowdsec_bouncers(const db::Db& db,
                                                                                            Uuid server_id);

// ---- overview and map ---------------------------------------------------------------------------------

struct OverviewCounts {
  std::uint64_t decisions = 0, machines = 0, bouncers = 0, alerts_since = 0;
};
// The four counts; alerts are those whose remote creation time is at or after `since` (alerts
// without one are never counted).
boost::asio::awaitable<Result<OverviewCounts>> count_crowdsec_rows(const db::Db& db, Uuid server_id, Timestamp since);

enum class DecisionKey { Origin, Scenario };
// The ten most frequent non-NULL values of the column among the server's decisions.
boost::asio::awaitable<Result<std::vector<std::pair<std::string, std::int64_t>>>> top_decision_keys(
    const db::Db& db, DecisionKey column, Uuid server_id);

struct DecisionMapPoint {
  float lat = 0;
  float lon = 0;
  std::int64_t count = 0;
  std::optional<std::string> sample_ip;
  std::optional<std::string> sample_country;
};
BOOST_DESCRIBE_STRUCT(DecisionMapPoint, (), (lat, lon, count, sample_ip, sample_country))
boost::asio::awaitable<Result<std::vector<DecisionMapPoint>>> decision_map_points(const db::Db& db, Uuid server_id);

// ---- CrowdSec status of managed servers ----------------------------------------------------------------

// One managed server with its newest CrowdSec process check; organisation and group decide who
// may see it.
struct ServerProcessRow {
  Uuid server_id;
  std::string hostname;
  Uuid organization_id;
  std::optional<Uuid> group_id;
  std::optional<boost::json::value> ip_addresses;
  std::optional<bool> process_running;
  std::optional<Timestamp> process_last_check;
};
BOOST_DESCRIBE_STRUCT(ServerProcessRow, (), (server_id, hostname, organization_id, group_id, ip_addresses,
                                             process_running, process_last_check))
// Every server, or the one of `server_id`.
boost::asio::awaitable<Result<std::vector<ServerProcessRow>>> server_process_rows(const db::Db& db,
                                                                                 std::optional<Uuid> server_id);

struct StatusMachineRow {
  std::string machine_id;
  std::optional<std::string> status;
  std::optional<Timestamp> last_heartbeat;
  std::optional<std::string> ip_address;
  std::optional<std::string> version;
  std::optional<std::string> auth_type;
  std::optional<bool> is_validated;
};
BOOST_DESCRIBE_STRUCT(StatusMachineRow, (), (machine_id, status, last_heartbeat, ip_address, version, auth_type,
                                             is_validated))
// The machines of one CrowdSec server, newest heartbeat first.
boost::asio::awaitable<Result<std::vector<StatusMachineRow>>> status_machine_rows(const db::Db& db,
                                                                                 Uuid crowdsec_server_id);

// The active CrowdSec server: of the enabled rows, the one updated last.
boost::asio::awaitable<Result<std::optional<entity::CrowdsecServer>>> find_crowdsec_server(const db::Db& db);

}  // namespace quorindale::crowdsec
