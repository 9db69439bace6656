#include "alerting/queries.hpp"

#include <unordered_set>
#include <utility>

#include "db/entity.hpp"

namespace quorindale::alerting::queries {

namespace asio = boost::asio;
using db::Filter;
using db::Params;

std::vector<std::string> id_texts(const std::vector<Uuid>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(id.to_string());
  return out;
}

Async<std::vector<entity::AlertRule>> find_enabled_alert_rules(const db::Db& db) {
  Filter<entity::AlertRule> f;
  f.eq(&entity::AlertRule::enabled, true);
  co_return co_await db::select_all(db, f);
}

Async<std::vector<FleetServer>> list_fleet_servers(const db::Db& db) {
  co_return co_await db::fetch_all<FleetServer>(
      db, "SELECT \"id\", \"hostname\", \"organization_id\", \"last_seen\", \"xmin\"::text::bigint AS \"version\" "
          "FROM \"servers\" ORDER BY \"hostname\"");
}

Async<std::vector<entity::Metric>> find_latest_metrics_for_servers(const db::Db& db, const std::vector<Uuid>& ids) {
  // One array parameter, however large the fleet: the bound-value limit never applies.
  const auto& m = db::meta<entity::Metric>();
  std::string sql = "SELECT DISTINCT ON (\"server_id\") " + m.select_list + " FROM " + m.quoted_table +
                    " WHERE \"server_id\" = ANY($1::uuid[]) ORDER BY \"server_id\", \"time\" DESC, \"id\" DESC";
  Params params;
  params.add(id_texts(ids));
  co_return co_await db::fetch_all<entity::Metric>(db, sql, params);
}

Async<std::vector<entity::ServerInsight>> find_baseline_insights(const db::Db& db, const std::vector<Uuid>& ids,
                                                                const std::vector<std::string>& names) {
  const auto& m = db::meta<entity::ServerInsight>();
  std::string sql = "SELECT " + m.select_list + " FROM " + m.quoted_table +
                    " WHERE \"server_id\" = ANY($1::uuid[]) AND \"insight_type\" = ANY($2::text[])";
  Params params;
  params.add(id_texts(ids));
  params.add(names);
  co_return co_await db::fetch_all<entity::ServerInsight>(db, sql, params);
}

namespace {

// Each server's newest report of a table whose reports are several rows sharing one `time`, one
// row per `key` (the mount point, the interface). Agents send whole seconds, so two reports of one
// server can share a time: of those, each key's row with the greatest id is taken. The order is
// fixed whatever the plan or the physical order of the rows, so a read kept from an earlier cycle
// and a fresh read after a restart find the same rows; and a key is counted once, not once per
// tied report. The MAX(time) subquery and the outer condition are short descents of the
// (server_id, time) index, whatever the history.
template <class Row>
Async<std::vector<Row>> latest_report_rows(const db::Db& db, const std::vector<Uuid>& ids, std::string_view key) {
  const auto& m = db::meta<Row>();
  const std::string k = "\"" + std::string(key) + "\"";
  std::string sql = "SELECT " + m.select_list + " FROM unnest($1::uuid[]) AS s(sid) CROSS JOIN LATERAL (SELECT DISTINCT ON (" +
                    k + ") * FROM " + m.quoted_table + " WHERE \"server_id\" = s.sid AND \"time\" = (SELECT MAX(\"time\") FROM " +
                    m.quoted_table + " WHERE \"server_id\" = s.sid) ORDER BY " + k + ", \"id\" DESC) AS " + m.quoted_table;
  Params params;
  params.add(id_texts(ids));
  co_return co_await db::fetch_all<Row>(db, sql, params);
}

}  // namespace

Async<std::vector<entity::DiskMetric>> find_latest_disk_metrics_for_servers(const db::Db& db, const std::vector<Uuid>& ids) {
  co_return co_await latest_report_rows<entity::DiskMetric>(db, ids, "mount_point");
}

Async<std::vector<entity::NetworkMetric>> find_latest_network_metrics_for_servers(const db::Db& db,
                                                                                 const std::vector<Uuid>& ids) {
  co_return co_await latest_report_rows<entity::NetworkMetric>(db, ids, "interface");
}

Async<std::vector<entity::ProcessMetric>> find_latest_process_metrics_for_pairs(const db::Db& db,
                                                                               const std::vector<Uuid>& servers,
                                                                               const std::vector<std::string>& names) {
  const auto& m = db::meta<entity::ProcessMetric>();
  std::string sql = "SELECT " + m.select_list +
                    " FROM unnest($1::uuid[], $2::text[]) AS s(sid, pname) CROSS JOIN LATERAL (SELECT * FROM " +
                    m.quoted_table + " WHERE \"server_id\" = s.sid AND \"name\" = s.pname ORDER BY \"time\" DESC, \"id\" DESC LIMIT 1) AS " +
                    m.quoted_table;
  Params params;
  params.add(id_texts(servers));
  params.add(names);
  co_return co_await db::fetch_all<entity::ProcessMetric>(db, sql, params);
}

Async<std::vector<entity::K3sMetric>> find_latest_k3s_metrics_for_servers(const db::Db& db, const std::vector<Uuid>& ids) {
  const auto& m = db::meta<entity::K3sMetric>();
  std::string sql = "SELECT " + m.select_list + " FROM unnest($1::uuid[]) AS s(sid) CROSS JOIN LATERAL (SELECT * FROM " +
                    m.quoted_table + " WHERE \"server_id\" = s.sid ORDER BY \"time\" DESC, \"id\" DESC LIMIT 1) AS " + m.quoted_table;
  Params params;
  params.add(id_texts(ids));
  co_return co_await db::fetch_all<entity::K3sMetric>(db, sql, params);
}

Async<std::vector<entity::AlertEvent>> find_open_alert_events(const db::Db& db, const std::vector<Uuid>& rule_ids) {
  const auto& m = db::meta<entity::AlertEvent>();
  std::string sql = "SELECT " + m.select_list + " FROM " + m.quoted_table +
                    " WHERE \"resolved_at\" IS NULL AND \"rule_id\" = ANY($1::uuid[])";
  Params params;
  params.add(id_texts(rule_ids));
  co_return co_await db::fetch_all<entity::AlertEvent>(db, sql, params);
}

Async<entity::AlertEvent> create_alert_event(const db::Db& db, const Uuid& rule_id, const Uuid& server_id, float value) {
  entity::AlertEvent e{};
  e.id = Uuid::random();
  e.rule_id = rule_id;
  e.server_id = server_id;
  e.triggered_at = now_utc();
  e.trigger_value = value;
  e.notified = false;
  co_return co_await db::insert(db, e);
}

Async<std::uint64_t> resolve_alert_event(const db::Db& db, const Uuid& event_id) {
  co_return co_await db::execute(db, "UPDATE alert_events SET resolved_at = $1 WHERE id = $2",
                                 Params(now_utc(), event_id));
}

Async<std::uint64_t> mark_alert_event_notified(const db::Db& db, const Uuid& event_id) {
  co_return co_await db::execute(db, "UPDATE alert_events SET notified = TRUE WHERE id = $1", Params(event_id));
}

Async<std::uint64_t> stamp_alert_event_notified_at(const db::Db& db, const Uuid& event_id) {
  co_return co_await db::execute(db, "UPDATE alert_events SET last_notified_at = $1 WHERE id = $2",
                                 Params(now_utc(), event_id));
}

Async<std::vector<entity::NotificationChannel>> find_rule_channels(const db::Db& db, const Uuid& rule_id) {
  Filter<entity::AlertRuleChannel> links;
  links.eq(&entity::AlertRuleChannel::rule_id, rule_id);
  auto rows = co_await db::select_all(db, links);
  if (!rows) co_return fail(rows.error());
  if (rows->empty()) co_return std::vector<entity::NotificationChannel>{};
  std::vector<Uuid> ids;
  ids.reserve(rows->size());
  for (const auto& r : *rows) ids.push_back(r.channel_id);
  Filter<entity::NotificationChannel> channels;
  channels.in(&entity::NotificationChannel::id, ids);
  co_return co_await db::select_all(db, channels);
}

namespace {

// Lock space of a rule's channel set (db::lock_object).
constexpr std::int32_t kRuleChannelsLockSpace = 0x52436873;

// Steps 1 to 3 of the lock order for links of the rule to `channel_ids`: the channels, the rule's
// set, the rule. Anything gone is the outcome; `done` means every lock is held.
asio::awaitable<Result<LinkChange>> lock_rule_links(db::Tx& tx, const Uuid& rule_id,
                                                    const std::vector<Uuid>& channel_ids) {
  if (!channel_ids.empty()) {
    Filter<entity::NotificationChannel> named;
    named.in(&entity::NotificationChannel::id, channel_ids);
    auto channels = co_await db::lock_rows(tx, named);
    if (!channels) co_return fail(channels.error());
    std::unordered_set<Uuid> found;
    for (const auto& c : *channels) found.insert(c.id);
    for (const auto& id : channel_ids) {
      if (!found.count(id)) co_return LinkChange{LinksWritten::channel_missing, id};
    }
  }
  auto locked = co_await db::lock_object(tx, kRuleChannelsLockSpace, rule_id);
  if (!locked) co_return fail(locked.error());
  Filter<entity::AlertRule> the_rule;
  the_rule.eq(&entity::AlertRule::id, rule_id);
  auto rule = co_await db::lock_rows(tx, the_rule);
  if (!rule) co_return fail(rule.error());
  if (rule->empty()) co_return LinkChange{LinksWritten::rule_missing, {}};
  co_return LinkChange{};
}

// The set lock and one statement on the rule, together one transaction in one round trip.
asio::awaitable<Result<std::uint64_t>> under_rule_lock(const db::Db& db, const Uuid& rule_id, std::string sql,
                                                       Params params) {
  const std::vector<db::Statement> statements{db::object_lock(kRuleChannelsLockSpace, rule_id),
                                              db::Statement{std::move(sql), std::move(params)}};
  auto done = co_await db::pipeline(db, statements);
  if (!done) co_return fail(done.error());
  co_return done->back().affected();
}

}  // namespace

Async<LinkChange> replace_rule_channels(const db::Db& db, const Uuid& rule_id, const std::vector<Uuid>& channel_ids) {
  std::vector<entity::AlertRuleChannel> links;
  links.reserve(channel_ids.size());
  for (const auto& id : channel_ids) links.push_back({rule_id, id});
  co_return co_await db::transaction(db, [&](db::Tx& tx) -> asio::awaitable<Result<LinkChange>> {
    auto locks = co_await lock_rule_links(tx, rule_id, channel_ids);
    if (!locks || locks->how != LinksWritten::done) co_return locks;
    Filter<entity::AlertRuleChannel> of_rule;
    of_rule.eq(&entity::AlertRuleChannel::rule_id, rule_id);
    auto removed = co_await db::delete_where(tx, of_rule);
    if (!removed) co_return fail(removed.error());
    auto inserted = co_await db::insert_many(tx, links);
    if (!inserted) co_return fail(inserted.error());
    co_return LinkChange{};
  });
}

Async<LinkChange> add_rule_channel(const db::Db& db, const Uuid& rule_id, const Uuid& channel_id) {
  const std::vector<Uuid> one{channel_id};
  co_return co_await db::transaction(db, [&](db::Tx& tx) -> asio::awaitable<Result<LinkChange>> {
    auto locks = co_await lock_rule_links(tx, rule_id, one);
    if (!locks || locks->how != LinksWritten::done) co_return locks;
    auto inserted = co_await db::execute(
        tx, R"(INSERT INTO "alert_rule_channels" ("rule_id", "channel_id") VALUES ($1, $2) ON CONFLICT DO NOTHING)",
        Params(rule_id, channel_id));
    if (!inserted) co_return fail(inserted.error());
    co_return LinkChange{};
  });
}

Async<LinkChange> remove_rule_channel(const db::Db& db, const Uuid& rule_id, const Uuid& channel_id) {
  // One implicit transaction in one round trip; the look at the rule is a statement of its own
  // after the delete, so it sees a delete of the rule that the removal waited for.
  const std::vector<db::Statement> statements{
      db::object_lock(kRuleChannelsLockSpace, rule_id),
      db::Statement{R"(DELETE FROM "alert_rule_channels" WHERE "rule_id" = $1 AND "channel_id" = $2)",
                    Params(rule_id, channel_id)},
      db::Statement{R"(SELECT 1 FROM "alert_rules" WHERE "id" = $1)", Params(rule_id)}};
  auto done = co_await db::pipeline(db, statements);
  if (!done) co_return fail(done.error());
  if ((*done)[1].affected() > 0) co_return LinkChange{};
  if ((*done)[2].empty()) co_return LinkChange{LinksWritten::rule_missing, {}};
  co_return LinkChange{LinksWritten::link_missing, {}};
}

Async<std::uint64_t> delete_alert_rule(const db::Db& db, const Uuid& rule_id) {
  co_return co_await under_rule_lock(db, rule_id, R"(DELETE FROM "alert_rules" WHERE "id" = $1)", Params(rule_id));
}

Async<std::optional<entity::Organization>> find_organization(const db::Db& db, const Uuid& organization_id) {
  co_return co_await db::find_by_key<entity::Organization>(db, organization_id);
}

Async<std::optional<entity::Organization>> find_server_organization(const db::Db& db, const Uuid& server_id) {
  auto server = co_await db::find_by_key<entity::Server>(db, server_id);
  if (!server) co_return fail(server.error());
  if (!*server) co_return std::optional<entity::Organization>{};
  co_return co_await find_organization(db, (*server)->organization_id);
}

Async<std::vector<entity::ExpoPushToken>> find_push_tokens_for_server(const db::Db& db,
                                                                     const std::optional<Uuid>& server_id,
                                                                     const std::optional<Uuid>& organization_id) {
  const auto& m = db::meta<entity::ExpoPushToken>();
  // A member sees the server when the membership has no scopes, or a scope names the server or its
  // group; global administrators see every server.
  std::string sql = "SELECT " + m.select_list + " FROM " + m.quoted_table +
                    " JOIN users u ON u.id = expo_push_tokens.user_id"
                    " WHERE expo_push_tokens.enabled AND expo_push_tokens.platform = 'ios' AND u.is_active AND ("
                    " u.is_global_admin OR EXISTS (SELECT 1 FROM user_organization_memberships mem";
  Params params;
  if (server_id) {
    params.add(*server_id);
    sql +=
        " JOIN servers s ON s.id = $1 AND s.organization_id = mem.organization_id"
        " WHERE mem.user_id = u.id AND (NOT EXISTS (SELECT 1 FROM user_resource_scopes sc WHERE sc.membership_id = mem.id)"
        " OR EXISTS (SELECT 1 FROM user_resource_scopes sc WHERE sc.membership_id = mem.id AND"
        " ((sc.scope_type = 'server' AND sc.resource_id = s.id) OR"
        " (sc.scope_type = 'server_group' AND sc.resource_id = s.group_id))))))";
  } else if (organization_id) {
    params.add(*organization_id);
    sql +=
        " WHERE mem.user_id = u.id AND mem.organization_id = $1 AND NOT EXISTS (SELECT 1 FROM user_resource_scopes sc"
        " WHERE sc.membership_id = mem.id)))";
  } else {
    sql += " WHERE FALSE))";
  }
  co_return co_await db::fetch_all<entity::ExpoPushToken>(db, sql, params);
}

Async<std::uint64_t> mark_push_tokens_used(const db::Db& db, const std::vector<Uuid>& ids) {
  Params params;
  params.add(now_utc());
  params.add(id_texts(ids));
  co_return co_await db::execute(db, "UPDATE expo_push_tokens SET last_used_at = $1 WHERE id = ANY($2::uuid[])", params);
}

Async<std::uint64_t> disable_push_token(const db::Db& db, const std::string& token) {
  co_return co_await db::execute(db, "UPDATE expo_push_tokens SET enabled = FALSE WHERE token = $1", Params(token));
}

Async<std::optional<std::optional<std::int64_t>>> find_previous_uptime(const db::Db& db, const Uuid& server_id,
                                                                        const Uuid& report_id) {
  // Of the rows with the same time, the current report's comes first, so that the row skipped is
  // the report itself whenever it is among the newest: ties with the report before it (two reports
  // in one second) are not left to the order of random ids. A report older than the newest is
  // compared with the second-newest row, which may be itself: then there is no previous report.
  auto rows = co_await db::query(db,
                                 "SELECT id, uptime_seconds FROM metrics WHERE server_id = $1 "
                                 "ORDER BY time DESC, (id = $2) DESC, id DESC LIMIT 1 OFFSET 1",
                                 Params(server_id, report_id));
  if (!rows) co_return fail(rows.error());
  if (rows->empty()) co_return std::optional<std::optional<std::int64_t>>{};
  auto id = (*rows)[0].get<Uuid>("id");
  if (!id) co_return fail(id.error());
  if (*id == report_id) co_return std::optional<std::optional<std::int64_t>>{};
  auto value = (*rows)[0].get<std::optional<std::int64_t>>("uptime_seconds");
  if (!value) co_return fail(value.error());
  co_return std::optional<std::optional<std::int64_t>>(*value);
}

Async<std::vector<entity::AlertRule>> find_reboot_rules(const db::Db& db, const Uuid& server_id) {
  const auto& m = db::meta<entity::AlertRule>();
  std::string sql = "SELECT " + m.select_list + " FROM " + m.quoted_table +
                    " WHERE \"enabled\" AND \"metric_type\" = 'reboot' AND (\"server_id\" = $1 OR (\"server_id\" IS NULL"
                    " AND (\"organization_id\" IS NULL OR \"organization_id\" = (SELECT organization_id FROM servers"
                    " WHERE id = $1))))";
  co_return co_await db::fetch_all<entity::AlertRule>(db, sql, Params(server_id));
}

asio::awaitable<Result<std::optional<entity::AlertEvent>>> find_alert_event_by_id(const db::Db& db, Uuid id) {
  co_return co_await db::find_by_key<entity::AlertEvent>(db, id);
}

}  // namespace quorindale::alerting::queries
