// Alert rules (create, read, update, list, delete) and alert events (active, history, acknowledge,
// snooze).
#include <boost/describe.hpp>

#include <unordered_map>

#include "alerting/access.hpp"
#include "alerting/handlers.hpp"
#include "alerting/queries.hpp"
#include "api/kit.hpp"
#include "core/json.hpp"
#include "db/entity.hpp"
#include "db/error.hpp"
#include "entity/alert_event.hpp"
#include "http/extract.hpp"

namespace quorindale::api {

namespace asio = boost::asio;
using entity::AlertEvent;
using entity::AlertRule;

// Body of a create request. A rule with neither `server_id` nor `organization_id` is global, and
// only a global administrator may create one. The optional fields without a value get their
// defaults in create_alert_rule.
struct CreateAlertRule {
  std::optional<Uuid> organization_id;
  std::optional<Uuid> server_id;
  std::string name;
  std::string metric_type;
  std::optional<std::string> metric_key;
  std::string operator_;
  float threshold = 0;
  std::optional<std::int32_t> duration_seconds;
  std::optional<std::string> severity;
  std::optional<std::string> webhook_url;
  std::optional<std::int32_t> re_notify_interval_seconds;
  std::optional<bool> use_anomaly_detection;
  std::optional<float> anomaly_sigma;
};
// Boost.Describe exposes only the members named here, so a field added to the struct has to be
// added to this list as well.
BOOST_DESCRIBE_STRUCT(CreateAlertRule, (), (organization_id, server_id, name, metric_type, metric_key, operator_, threshold,
                                           duration_seconds, severity, webhook_url, re_notify_interval_seconds,
                                           use_anomaly_detection, anomaly_sigma))

struct UpdateAlertRule {
  // Optional throughout, so that a field left out can be told from one that was given. The rule's
  // server and organisation are not among the fields, so an update cannot move a rule elsewhere.
  std::optional<std::string> name;
  std::optional<std::string> metric_type;
  std::optional<std::string> metric_key;
  std::optional<std::string> operator_;
  std::optional<float> threshold;
  std::optional<std::int32_t> duration_seconds;
  std::optional<std::string> severity;
  std::optional<std::string> webhook_url;
  std::optional<bool> enabled;
  std::optional<std::int32_t> re_notify_interval_seconds;
  std::optional<bool> use_anomaly_detection;
  std::optional<float> anomaly_sigma;
};
BOOST_DESCRIBE_STRUCT(UpdateAlertRule, (), (name, metric_type, metric_key, operator_, threshold, duration_seconds, severity,
                                           webhook_url, enabled, re_notify_interval_seconds, use_anomaly_detection,
                                           anomaly_sigma))

struct RuleListQuery {
  std::optional<Uuid> organization_id;
};
BOOST_DESCRIBE_STRUCT(RuleListQuery, (), (organization_id))

struct HistoryQuery {
  // Both ends are optional; list_alert_history fills them in with the last seven days.
  std::optional<Timestamp> from;
  std::optional<Timestamp> to;
  std::optional<Uuid> server_id;
};
BOOST_DESCRIBE_STRUCT(HistoryQuery, (), (from, to, server_id))

struct AcknowledgePayload {
  // Used only when the caller's context carries a nil user id; otherwise the name in the context
  // is recorded.
  std::optional<std::string> username;
};
BOOST_DESCRIBE_STRUCT(AcknowledgePayload, (), (username))

struct SnoozePayload {
  // The initial 0 lies outside the range snooze_alert accepts, which starts at 1.
  std::int64_t duration_minutes = 0;
};
BOOST_DESCRIBE_STRUCT(SnoozePayload, (), (duration_minutes))

namespace {

// These are the operators that alerting::operator_holds knows. One added only here would be
// accepted and stored, yet its rule would never trigger, because an unknown operator tests false
// there.
constexpr std::string_view kOperators[] = {">", "<", ">=", "<=", "=="};
// The names starting with "k3s_" are matched as exact strings by is_k3s_metric_type and
// k3s_reading, so a rename has to be made in all of these places.
constexpr std::string_view kMetricTypes[] = {
    "cpu", "memory", "disk", "network", "load", "swap", "offline", "reboot", "process", "website_down",
    "k3s_node_not_ready", "k3s_pod_failed", "k3s_pod_pending", "k3s_pod_restarts", "k3s_deployment_unavailable",
    "k3s_cpu_pressure", "k3s_memory_pressure"};
// Checked in addition to kMetricTypes, and only when a request switches anomaly detection on.
constexpr std::string_view kAnomalyTypes[] = {"cpu", "memory", "load", "swap"};

// The array's length is deduced from the argument, so the lists above can grow without a count to
// maintain.
template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view v) {
  return std::find(std::begin(list), std::end(list), v) != std::end(list);
}
// Gives the list in JSON array form for the error messages, for example [">", "<"], so the
// messages follow the lists by themselves.
template <std::size_t N>
std::string render(const std::string_view (&list)[N]) {
  std::string out = "[";
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += ", ";
    out += "\"" + std::string(list[i]) + "\"";
  }
  return out + "]";
}

http::Response invalid_operator() { return http::error(400, "Invalid operator. Must be one of: " + render(kOperators)); }
http::Response invalid_metric() { return http::error(400, "Invalid metric_type. Must be one of: " + render(kMetricTypes)); }
http::Response invalid_anomaly() {
  return http::error(400, "Anomaly detection is only supported for metric types: " + render(kAnomalyTypes));
}

// A caller without a membership in the organisation is no editor. Global administrators get no
// special treatment here, so callers of this function deal with them beforehand.
bool editor_of(const AuthContext& ctx, const Uuid& organization) {
  const Membership* m = membership_in(ctx, organization);
  return m && role_at_least(m->role, Role::editor);
}

struct IdCaller {
  AuthContext ctx;
  Uuid id;
};
// The caller's context is read before the id, so a request failing on both is answered with the
// context's error.
http::Extracted<IdCaller> read_id_caller(const http::Request& req) {
  auto ctx = auth_context_from_request_parts(req);
  if (!ctx) return tl::unexpected(ctx.error());
  auto id = http::path_param<Uuid>(req.params, "id");
  if (!id) return tl::unexpected(id.error());
  return IdCaller{std::move(*ctx), *id};
}

// Loads a rule on behalf of a caller. A missing rule and one the caller may not view give the same
// 404, so the answer does not reveal that a hidden id exists. On success the handlers still have
// to check the right to edit for themselves.
asio::awaitable<tl::expected<AlertRule, http::Response>> visible_rule(AppState& st, const AuthContext& ctx, const Uuid& id) {
  auto rule = co_await db::find_by_key<AlertRule>(st.db, id);
  if (!rule) co_return tl::unexpected(database_failure(kAlertsLogTarget, "Database error", rule.error()));
  if (!*rule || !co_await can_view_alert_rule(st.db, ctx, **rule)) co_return tl::unexpected(not_found("Alert rule not found"));
  co_return std::move(**rule);
}

// A viewer sees the rule's webhook address masked.
asio::awaitable<std::string> shown_rule(AppState& st, const AuthContext& ctx, const AlertRule& rule) {
  // The edit check is awaited only when there is an address to mask, which spares rules without a
  // webhook that work.
  bool masked = rule.webhook_url && !co_await can_edit_alert_rule(st.db, ctx, rule);
  co_return serialize_rule(rule, masked);
}

}  // namespace

asio::awaitable<http::Response> create_alert_rule(http::Request& req, AppState& st) {
  auto ctx = auth_context_from_request_parts(req);
  if (!ctx) co_return rejection(ctx.error());
  auto body = http::json_body<CreateAlertRule>(req.header("content-type"), req.body);
  if (!body) co_return rejection(body.error());
  // Permission is settled before the values are validated, so a caller without the right gets 403
  // even when the operator or metric type is wrong too.
  if (!ctx->is_global_admin) {
    if (body->server_id) {
      // Seeing the server is not enough: the caller also needs at least the editor role in the
      // server's organisation, and a scope that excludes the server refuses even an editor.
      auto server = co_await find_server_org_and_group(st.db, *body->server_id);
      if (!server) co_return std::move(server.error());
      if (!can_access_server(*ctx, server->organization_id, *body->server_id, server->group_id) ||
          !editor_of(*ctx, server->organization_id))
        co_return http::error(403, "Forbidden");
    } else if (body->organization_id) {
      if (!editor_of(*ctx, *body->organization_id)) co_return http::error(403, "Forbidden");
    } else {
      co_return http::error(403, "Global rules require global admin");
    }
  }
  if (!listed(kOperators, body->operator_)) co_return invalid_operator();
  if (!listed(kMetricTypes, body->metric_type)) co_return invalid_metric();
  if (body->use_anomaly_detection.value_or(false) && !listed(kAnomalyTypes, body->metric_type)) co_return invalid_anomaly();
  // The checks above read the body's strings, so they have to come before the moves below, which
  // leave those strings unspecified.
  AlertRule row{};
  row.id = Uuid::random();
  row.organization_id = body->organization_id;
  row.server_id = body->server_id;
  row.name = std::move(body->name);
  row.metric_type = std::move(body->metric_type);
  row.metric_key = std::move(body->metric_key);
  row.operator_ = std::move(body->operator_);
  row.threshold = body->threshold;
  // Omitted settings are stored as concrete values: 0 seconds for the duration and the repeat
  // interval, "warning" for the severity. An omitted sigma stays empty, and test_rule then falls
  // back on its default sigma.
  row.duration_seconds = body->duration_seconds.value_or(0);
  row.webhook_url = std::move(body->webhook_url);
  row.enabled = true;
  row.use_anomaly_detection = body->use_anomaly_detection.value_or(false);
  row.anomaly_sigma = body->anomaly_sigma;
  row.severity = body->severity.value_or("warning");
  row.re_notify_interval_seconds = body->re_notify_interval_seconds.value_or(0);
  row.created_at = now_utc();
  auto stored = co_await db::insert(st.db, row);
  if (!stored) co_return database_failure(kAlertsLogTarget, "Database error", stored.error());
  // The webhook address is shown unmasked, since the caller has just passed the check for creating
  // the rule.
  co_return http::json(201, serialize_rule(*stored, false));
}

asio::awaitable<http::Response> update_alert_rule_handler(http::Request& req, AppState& st) {
  auto caller = read_id_caller(req);
  if (!caller) co_return rejection(caller.error());
  auto body = http::json_body<UpdateAlertRule>(req.header("content-type"), req.body);
  if (!body) co_return rejection(body.error());
  auto rule = co_await visible_rule(st, caller->ctx, caller->id);
  if (!rule) co_return std::move(rule.error());
  // The caller is already known to see the rule, so 403 gives nothing away here, whereas
  // visible_rule answers 404.
  if (!co_await can_edit_alert_rule(st.db, caller->ctx, *rule)) co_return http::error(403, "Edit not allowed");
  if (body->operator_ && !listed(kOperators, *body->operator_)) co_return invalid_operator();
  if (body->metric_type && !listed(kMetricTypes, *body->metric_type)) co_return invalid_metric();
  if (body->use_anomaly_detection.value_or(false)) {
    // The type the rule will have after the update decides: a request that sets "cpu" and switches
    // detection on together is judged by "cpu", not by the stored type.
    const std::string& type = body->metric_type ? *body->metric_type : rule->metric_type;
    if (!listed(kAnomalyTypes, type)) co_return invalid_anomaly();
  }
  // The column set is passed through each call below together with the row, and db::update then
  // receives both.
  db::ColumnSet<AlertRule> changed;
  AlertRule& row = *rule;
  set_if_given(row, changed, &AlertRule::name, body->name);
  set_if_given(row, changed, &AlertRule::metric_type, body->metric_type);
  set_if_given(row, changed, &AlertRule::metric_key, body->metric_key);
  set_if_given(row, changed, &AlertRule::operator_, body->operator_);
  set_if_given(row, changed, &AlertRule::threshold, body->threshold);
  set_if_given(row, changed, &AlertRule::duration_seconds, body->duration_seconds);
  set_if_given(row, changed, &AlertRule::severity, body->severity);
  set_if_given(row, changed, &AlertRule::webhook_url, body->webhook_url);
  set_if_given(row, changed, &AlertRule::enabled, body->enabled);
  set_if_given(row, changed, &AlertRule::re_notify_interval_seconds, body->re_notify_interval_seconds);
  set_if_given(row, changed, &AlertRule::use_anomaly_detection, body->use_anomaly_detection);
  set_if_given(row, changed, &AlertRule::anomaly_sigma, body->anomaly_sigma);
  auto stored = co_await db::update(st.db, *rule, changed);
  if (!stored) {
    // The rule was found a moment ago, so this is the case of a delete that came in between the
    // read and the write.
    if (db::is_not_found(stored.error())) co_return not_found("Alert rule not found");
    co_return database_failure(kAlertsLogTarget, "Database error", stored.error());
  }
  co_return http::json(200, serialize_rule(*stored, false));
}

asio::awaitable<http::Response> list_alert_rules(http::Request& req, AppState& st) {
  auto ctx = auth_context_from_request_parts(req);
  if (!ctx) co_return rejection(ctx.error());
  auto query = http::query<RuleListQuery>(req.query);
  if (!query) co_return rejection(query.error());
  db::Filter<AlertRule> f;
  // The organisation filter only narrows the query. What the caller may see is decided row by row
  // in the loop below, whatever the filter says.
  if (query->organization_id) f.eq(&AlertRule::organization_id, *query->organization_id);
  f.order_by(&AlertRule::name);
  auto rows = co_await db::select_all(st.db, f);
  if (!rows) co_return database_failure(kAlertsLogTarget, "Database error", rows.error());
  std::string body = "[";
  bool first = true;
  for (const auto& rule : *rows) {
    if (!co_await can_view_alert_rule(st.db, *ctx, rule)) continue;
    // Hidden rules are skipped, so the comma depends on whether something has been written, not on
    // the row's position. With the first of three rules hidden, the list still starts without a
    // comma.
    if (!first) body += ',';
    first = false;
    body += co_await shown_rule(st, *ctx, rule);
  }
  body += ']';
  co_return http::json(200, std::move(body));
}

asio::awaitable<http::Response> get_alert_rule(http::Request& req, AppState& st) {
  auto caller = read_id_caller(req);
  if (!caller) co_return rejection(caller.error());
  auto rule = co_await visible_rule(st, caller->ctx, caller->id);
  if (!rule) co_return std::move(rule.error());
  co_return http::json(200, co_await shown_rule(st, caller->ctx, *rule));
}

asio::awaitable<http::Response> delete_alert_rule_handler(http::Request& req, AppState& st) {
  auto caller = read_id_caller(req);
  if (!caller) co_return rejection(caller.error());
  auto rule = co_await visible_rule(st, caller->ctx, caller->id);
  if (!rule) co_return std::move(rule.error());
  if (!co_await can_edit_alert_rule(st.db, caller->ctx, *rule)) co_return http::error(403, "Edit not allowed");
  // Goes through the alerting query and not a plain delete by key, because that one takes the lock
  // that guards the rule's channel links.
  auto deleted = co_await alerting::queries::delete_alert_rule(st.db, rule->id);
  if (!deleted) co_return database_failure(kAlertsLogTarget, "Database error", deleted.error());
  // No row deleted means that another request removed the rule after visible_rule had read it.
  if (*deleted == 0) co_return not_found("Alert rule not found");
  co_return http::empty(204);
}

// ---- events ---------------------------------------------------------------------------------------

namespace {

// Renders the events the caller may see as a JSON array, in the order given. The decision is kept
// per server, so 500 events on 3 servers cost at most 3 lookups; global administrators need none.
asio::awaitable<std::string> visible_events(AppState& st, const AuthContext& ctx, const std::vector<AlertEvent>& events) {
  std::unordered_map<Uuid, bool> decisions;
  std::string body = "[";
  bool first = true;
  for (const auto& e : events) {
    if (!ctx.is_global_admin) {
      auto it = decisions.find(e.server_id);
      if (it == decisions.end()) {
        auto server = co_await find_server_org_and_group(st.db, e.server_id);
        // A failed lookup counts as "no", and that answer holds for the server's other events in
        // this list, so an error hides events instead of failing the request.
        bool yes = server && can_access_server(ctx, server->organization_id, e.server_id, server->group_id);
        it = decisions.emplace(e.server_id, yes).first;
      }
      if (!it->second) continue;
    }
    if (!first) body += ',';
    first = false;
    json::write(body, e);
  }
  body += ']';
  co_return body;
}

// May the caller mark the event? nullopt: yes.
asio::awaitable<std::optional<http::Response>> event_mark_refusal(AppState& st, const AuthContext& ctx, const Uuid& id) {
  // Returns before the event is looked up, so for a global administrator a missing event is
  // noticed only by write_event_mark, when its update matches no row.
  if (ctx.is_global_admin) co_return std::nullopt;
  auto event = co_await db::find_by_key<AlertEvent>(st.db, id);
  // The database's own text stays in the log.
  if (!event) co_return database_failure(kAlertsLogTarget, "Database error", event.error());
  if (!*event) co_return not_found("Alert not found");
  auto server = co_await find_server_org_and_group(st.db, (*event)->server_id);
  if (!server) co_return std::move(server.error());
  // Same text as for a missing event, so a caller without access cannot tell the two apart. Only
  // someone who may see the server but is no editor gets the 403 below.
  if (!can_access_server(ctx, server->organization_id, (*event)->server_id, server->group_id))
    co_return not_found("Alert not found");
  if (!editor_of(ctx, server->organization_id)) co_return http::error(403, "Edit not allowed");
  co_return std::nullopt;
}

// Runs an UPDATE on one event and answers with the row as it stands afterwards. `sql` must not
// have a RETURNING clause of its own, since one is appended here, and `params` must follow the
// order of its placeholders. No permission is checked, so event_mark_refusal has to come first.
asio::awaitable<http::Response> write_event_mark(AppState& st, const Uuid& id, const std::string& sql, db::Params params) {
  const auto& m = db::meta<AlertEvent>();
  auto row = co_await db::fetch_optional<AlertEvent>(st.db, sql + " RETURNING " + m.select_list, params);
  if (!row) co_return database_failure(kAlertsLogTarget, "Database error", row.error());
  if (!*row) co_return not_found("Alert event not found");
  co_return http::json(200, json::write(**row));
}

}  // namespace

asio::awaitable<http::Response> list_active_alerts(http::Request& req, AppState& st) {
  auto ctx = auth_context_from_request_parts(req);
  if (!ctx) co_return rejection(ctx.error());
  db::Filter<AlertEvent> f;
  // Active means not resolved. Acknowledging or snoozing leaves `resolved_at` alone, so such
  // events stay in this list.
  f.is_null(&AlertEvent::resolved_at).order_by(&AlertEvent::triggered_at, db::Order::Desc);
  auto rows = co_await db::select_all(st.db, f);
  if (!rows) co_return database_failure(kAlertsLogTarget, "Database error", rows.error());
  co_return http::json(200, co_await visible_events(st, *ctx, *rows));
}

asio::awaitable<http::Response> list_alert_history(http::Request& req, AppState& st) {
  auto ctx = auth_context_from_request_parts(req);
  if (!ctx) co_return rejection(ctx.error());
  auto query = http::query<HistoryQuery>(req.query);
  if (!query) co_return rejection(query.error());
  // A server asked for by name is refused openly with an error. Without one, visible_events
  // quietly drops the events the caller may not see.
  if (query->server_id && !ctx->is_global_admin) {
    auto server = co_await find_server_org_and_group(st.db, *query->server_id);
    if (!server) co_return std::move(server.error());
    if (!can_access_server(*ctx, server->organization_id, *query->server_id, server->group_id))
      co_return not_found("Server not found");
  }
  // Read once, so that both defaults rest on the same instant: 604800 seconds are seven days, and
  // a request without limits covers exactly the last week, both ends included.
  const Timestamp now = now_utc();
  Timestamp from = query->from.value_or(now - std::chrono::seconds(604800));
  Timestamp to = query->to.value_or(now);
  const auto& m = db::meta<AlertEvent>();
  std::string sql = "SELECT " + m.select_list + " FROM " + m.quoted_table +
                    " WHERE \"triggered_at\" >= $1 AND \"triggered_at\" <= $2";
  db::Params params(from, to);
  // The number that `add` returns becomes the placeholder. With the two times bound already, the
  // server id is $3.
  if (query->server_id) sql += " AND \"server_id\" = $" + std::to_string(params.add(*query->server_id));
  sql += " ORDER BY \"triggered_at\" DESC";
  auto rows = co_await db::fetch_all<AlertEvent>(st.db, sql, params);
  if (!rows) co_return database_failure(kAlertsLogTarget, "Database error", rows.error());
  co_return http::json(200, co_await visible_events(st, *ctx, *rows));
}

asio::awaitable<http::Response> acknowledge_alert(http::Request& req, AppState& st) {
  auto caller = read_id_caller(req);
  if (!caller) co_return rejection(caller.error());
  auto body = http::json_body<AcknowledgePayload>(req.header("content-type"), req.body);
  if (!body) co_return rejection(body.error());
  if (auto refused = co_await event_mark_refusal(st, caller->ctx, caller->id)) co_return std::move(*refused);
  // The name in the context wins over the one in the body. A context with a nil user id takes the
  // body's name, or "admin" when there is none.
  std::string name = !caller->ctx.user_id.is_nil() ? caller->ctx.username : body->username.value_or("admin");
  co_return co_await write_event_mark(st, caller->id,
                                      "UPDATE alert_events SET acknowledged_at = $1, acknowledged_by = $2 WHERE id = $3",
                                      db::Params(now_utc(), name, caller->id));
}

asio::awaitable<http::Response> snooze_alert(http::Request& req, AppState& st) {
  auto caller = read_id_caller(req);
  if (!caller) co_return rejection(caller.error());
  auto body = http::json_body<SnoozePayload>(req.header("content-type"), req.body);
  if (!body) co_return rejection(body.error());
  // Both limits are checked before the time is computed, and before the database is asked about
  // the event. The upper one comes to 52,704,000 minutes, far too little to overflow the addition
  // below.
  if (body->duration_minutes < 1) co_return http::error(400, "Duration must be positive");
  // At most a century: the end of the snooze stays a time both the clock and the database hold.
  constexpr std::int64_t kMaxMinutes = 100LL * 366 * 24 * 60;
  if (body->duration_minutes > kMaxMinutes) co_return http::error(400, "Duration too large");
  if (auto refused = co_await event_mark_refusal(st, caller->ctx, caller->id)) co_return std::move(*refused);
  // Counted from now and not from an earlier snooze, so a second call replaces the end time: 30
  // minutes followed at once by 10 leaves about 10.
  Timestamp until = now_utc() + std::chrono::minutes(body->duration_minutes);
  co_return co_await write_event_mark(st, caller->id, "UPDATE alert_events SET snoozed_until = $1 WHERE id = $2",
                                      db::Params(until, caller->id));
}

}  // namespace quorindale::api
