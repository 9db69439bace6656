#pragma once
// The four local CrowdSec tables as the synchronisation writes them: one row per fetched record
// (records without their identifying field give none), and the write policies: decisions upserted
// with the stale ones removed in one transaction, alerts inserted once and then only marked as seen
// again, machines and bouncers replaced whole in one transaction; every insert in statements of at
// most kSyncChunkRows rows.
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/result.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "crowdsec/records.hpp"
#include "db/fwd.hpp"
#include "entity/crowdsec_alert.hpp"
#include "entity/crowdsec_bouncer.hpp"
#include "entity/crowdsec_decision.hpp"
#include "entity/crowdsec_machine.hpp"

namespace quorindale::crowdsec {

// Rows per insert statement of every local CrowdSec table.
inline constexpr std::size_t kSyncChunkRows = 1000;

// RFC 3339 ("T", "t" or a blank between date and time; "Z", "z" or an offset) converted to UTC;
// anything else is none.
std::optional<Timestamp> parse_remote_time(const std::optional<std::string>& text);
// NULL (none) for an empty list, else an array of nine-key decision objects.
std::optional<boost::json::value> decisions_json_of(const std::vector<Decision>& decisions);

std::optional<entity::CrowdsecDecision> decision_row_from_lapi(Decision d, const Uuid& server_id, Timestamp fetched_at);
std::optional<entity::CrowdsecAlert> alert_row_from_lapi(Alert a, const Uuid& server_id, Timestamp fetched_at);
std::optional<entity::CrowdsecMachine> machine_row_from_cscli(Machine m, const Uuid& server_id, Timestamp fetched_at);
std::optional<entity::CrowdsecBouncer> bouncer_row_from_cscli(Bouncer b, const Uuid& server_id, Timestamp fetched_at);

std::vector<entity::CrowdsecDecision> collect_decision_rows(std::vector<Decision> decisions, const Uuid& server_id,
                                                            Timestamp fetched_at);
std::vector<entity::CrowdsecAlert> collect_alert_rows(std::vector<Alert> alerts, const Uuid& server_id,
                                                      Timestamp fetched_at);
std::vector<entity::CrowdsecMachine> collect_machine_rows(std::vector<Machine> machines, const Uuid& server_id,
                                                          Timestamp fetched_at);
std::vector<entity::CrowdsecBouncer> collect_bouncer_rows(std::vector<Bouncer> bouncers, const Uuid& server_id,
                                                          Timestamp fetched_at);

// In one transaction: upsert on (server_id, lapi_id) keeping each row's id, then delete the
// server's rows fetched before `stale_before`.
boost::asio::awaitable<Result<void>> write_decision_rows(const db::Db& db, const Uuid& server_id,
                                                         const std::vector<entity::CrowdsecDecision>& rows,
                                                         Timestamp stale_before);
// Each chunk on its own; a stored alert only gets the new fetched_at.
boost::asio::awaitable<Result<void>> write_alert_rows(const db::Db& db, const std::vector<entity::CrowdsecAlert>& rows);
// In one transaction: delete the server's rows, insert the new ones.
boost::asio::awaitable<Result<void>> replace_machine_rows(const db::Db& db, const Uuid& server_id,
                                                          const std::vector<entity::CrowdsecMachine>& rows);
boost::asio::awaitable<Result<void>> replace_bouncer_rows(const db::Db& db, const Uuid& server_id,
                                                          const std::vector<entity::CrowdsecBouncer>& rows);

// The newest stored created_at_remote of the server's alerts (none when there is none, or when a
// row without one sorts first).
boost::asio::awaitable<Result<std::optional<Timestamp>>> newest_alert_time(const db::Db& db, const Uuid& server_id);

}  // namespace quorindale::crowdsec
