#pragma once
// The alerting subsystem's database statements. Every value is a bound parameter.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include "core/result.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "entity/alert_event.hpp"
#include "entity/alert_rule.hpp"
#include "entity/alert_rule_channel.hpp"
#include "entity/disk_metric.hpp"
#include "entity/expo_push_token.hpp"
#include "entity/k3s_metric.hpp"
#include "entity/metric.hpp"
#include "entity/network_metric.hpp"
#include "entity/notification_channel.hpp"
#include "entity/organization.hpp"
#include "entity/process_metric.hpp"
#include "entity/server.hpp"
#include "entity/server_insight.hpp"

namespace quorindale::alerting::queries {

template <class T>
using Async = boost::asio::awaitable<Result<T>>;

// ---- engine -------------------------------------------------------------------------------------
// What a cycle needs of a server row. `version` is the row's xmin: the transaction that wrote the
// row last. A stored report updates the row in the transaction of its rows, so a report rows'
// change always comes with a new version.
struct FleetServer {
  Uuid id;
  std::string hostname;
  Uuid organization_id;
  std::optional<Timestamp> last_seen;
  std::int64_t version = 0;
};
BOOST_DESCRIBE_STRUCT(FleetServer, (), (id, hostname, organization_id, last_seen, version))
// Every server, by host name in the database's text order.
Async<std::vector<FleetServer>> list_fleet_servers(const db::Db& db);
Async<std::vector<entity::AlertRule>> find_enabled_alert_rules(const db::Db& db);
// The newest metrics row of each server, in one statement with one array parameter.
Async<std::vector<entity::Metric>> find_latest_metrics_for_servers(const db::Db& db, const std::vector<Uuid>& ids);
Async<std::vector<entity::ServerInsight>> find_baseline_insights(const db::Db& db, const std::vector<Uuid>& ids,
                                                                const std::vector<std::string>& names);
// The rows of each server's newest disk (network) report, for every server of `ids` at once: per
// server the rows whose `time` is that server's latest, as one statement with one array parameter.
Async<std::vector<entity::DiskMetric>> find_latest_disk_metrics_for_servers(const db::Db& db, const std::vector<Uuid>& ids);
Async<std::vector<entity::NetworkMetric>> find_latest_network_metrics_for_servers(const db::Db& db,
                                                                                 const std::vector<Uuid>& ids);
// The newest row of each (server, process name) pair (`servers[i]` with `names[i]`), pairs without
// a row yield none; one statement.
Async<std::vector<entity::ProcessMetric>> find_latest_process_metrics_for_pairs(const db::Db& db,
                                                                               const std::vector<Uuid>& servers,
                                                                               const std::vector<std::string>& names);
// The newest Kubernetes row of each server that has one; one statement.
Async<std::vector<entity::K3sMetric>> find_latest_k3s_metrics_for_servers(const db::Db& db, const std::vector<Uuid>& ids);

// The open events of these rules, in one statement.
Async<std::vector<entity::AlertEvent>> find_open_alert_events(const db::Db& db, const std::vector<Uuid>& rule_ids);
Async<entity::AlertEvent> create_alert_event(const db::Db& db, const Uuid& rule_id, const Uuid& server_id, float value);
Async<std::uint64_t> resolve_alert_event(const db::Db& db, const Uuid& event_id);
Async<std::uint64_t> mark_alert_event_notified(const db::Db& db, const Uuid& event_id);
Async<std::uint64_t> stamp_alert_event_notified_at(const db::Db& db, const Uuid& event_id);

// ---- notifier -----------------------------------------------------------------------------------
Async<std::vector<entity::NotificationChannel>> find_rule_channels(const db::Db& db, const Uuid& rule_id);
// ---- a rule's channel links, under the lock order of db/pool.hpp ---------------------------------
// How a change of links ended: written, or nothing written because a named channel (`missing`, the
// first of the list that is gone) or the rule was deleted meanwhile, or (a removal) because there
// was no such link.
enum class LinksWritten { done, channel_missing, rule_missing, link_missing };
struct LinkChange {
  LinksWritten how = LinksWritten::done;
  Uuid missing;
};
// The rule's whole set becomes `channel_ids` (one transaction; an id twice fails on the key and
// leaves the earlier set).
Async<LinkChange> replace_rule_channels(const db::Db& db, const Uuid& rule_id, const std::vector<Uuid>& channel_ids);
// One more link; an existing one stays as it is.
Async<LinkChange> add_rule_channel(const db::Db& db, const Uuid& rule_id, const Uuid& channel_id);
// Removes one link. None removed: `rule_missing` when the rule is gone (its delete took the link
// with it, or came first), else `link_missing`; so a removal that loses to the rule's delete is
// always told of the rule.
Async<LinkChange> remove_rule_channel(const db::Db& db, const Uuid& rule_id, const Uuid& channel_id);
// Deletes the rule (its links and events go by the schema's cascades) under its set's lock.
Async<std::uint64_t> delete_alert_rule(const db::Db& db, const Uuid& rule_id);

Async<std::optional<entity::Organization>> find_server_organization(const db::Db& db, const Uuid& server_id);
Async<std::optional<entity::Organization>> find_organization(const db::Db& db, const Uuid& organization_id);
// Enabled "ios" devices whose users may see the server: global administrators, and members of the
// server's organisation whose scopes admit it (none, the server itself, or its group). Without a
// server (a grouped or test notification): the devices of global administrators and of members of
// `organization_id` with no scope limits.
Async<std::vector<entity::ExpoPushToken>> find_push_tokens_for_server(const db::Db& db,
                                                                     const std::optional<Uuid>& server_id,
                                                                     const std::optional<Uuid>& organization_id);
Async<std::uint64_t> mark_push_tokens_used(const db::Db& db, const std::vector<Uuid>& ids);
Async<std::uint64_t> disable_push_token(const db::Db& db, const std::string& token);

// ---- reboot detection ---------------------------------------------------------------------------
// The uptime of the report before `report_id` (the metrics row just stored): no row, or a row
// with or without an uptime.
Async<std::optional<std::optional<std::int64_t>>> find_previous_uptime(const db::Db& db, const Uuid& server_id,
                                                                        const Uuid& report_id);
Async<std::vector<entity::AlertRule>> find_reboot_rules(const db::Db& db, const Uuid& server_id);

// The text[] parameter form of a list of ids, cast to uuid[] in the statements.
std::vector<std::string> id_texts(const std::vector<Uuid>& ids);

// The event with this id, or nothing.
boost::asio::awaitable<Result<std::optional<entity::AlertEvent>>> find_alert_event_by_id(const db::Db& db, Uuid id);

}  // namespace quorindale::alerting::queries
