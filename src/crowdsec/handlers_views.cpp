// The views of the local copies that the synchronisation keeps of the active CrowdSec server:
// decisions, alerts, machines, bouncers, the overview and the map. They read the database only,
// except the detail of an alert not stored yet, which asks the local API.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "api/kit.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "crowdsec/handlers.hpp"
#include "crowdsec/handlers_kit.hpp"
#include "crowdsec/records.hpp"
#include "crowdsec/route_queries.hpp"
#include "http/extract.hpp"

namespace quorindale::crowdsec {

namespace asio = boost::asio;

namespace {

// Keeps a missing time missing, so the converters below need no test of their own.
std::optional<std::string> time_text(const std::optional<Timestamp>& t) {
  if (!t) return std::nullopt;
  return format_rfc3339_offset(*t);
}

// Takes the row by value so that its strings can be moved out. Callers pass an rvalue and must not
// read the row's texts afterwards.
Decision decision_from_row(entity::CrowdsecDecision row) {
  Decision d;
  // The id given out is the local API's own, not an identifier of the local copy.
  d.id = row.lapi_id;
  d.origin = std::move(row.origin);
  d.type = std::move(row.decision_type);
  d.scope = std::move(row.scope);
  d.value = std::move(row.value);
  d.duration = std::move(row.duration);
  d.scenario = std::move(row.scenario);
  d.simulated = row.simulated;
  d.until = time_text(row.until);
  return d;
}

Machine machine_from_row(entity::CrowdsecMachine row) {
  Machine m;
  m.machine_id = std::move(row.machine_id);
  m.status = std::move(row.status);
  m.last_heartbeat = time_text(row.last_heartbeat);
  // The remote times are used, so a caller sees when CrowdSec created and changed the machine and
  // not when the copy was written.
  m.created_at = time_text(row.created_at_remote);
  m.updated_at = time_text(row.updated_at_remote);
  m.ip_address = std::move(row.ip_address);
  m.version = std::move(row.version);
  m.auth_type = std::move(row.auth_type);
  m.is_validated = row.is_validated;
  return m;
}

Bouncer bouncer_from_row(entity::CrowdsecBouncer row) {
  Bouncer b;
  b.id = row.lapi_id;
  b.name = std::move(row.name);
  b.revoked = row.revoked;
  b.ip_address = std::move(row.ip_address);
  b.type = std::move(row.bouncer_type);
  b.version = std::move(row.version);
  b.last_pull = time_text(row.last_pull);
  b.auth_type = std::move(row.auth_type);
  b.created_at = time_text(row.created_at_remote);
  return b;
}

// Moves each row into the converter and so empties the vector's elements of their texts; rows must
// not be read again after the call. Out has to be named by the caller because it cannot be deduced
// from the arguments.
template <class Out, class Row, class Convert>
std::vector<Out> convert_all(std::vector<Row>& rows, Convert convert) {
  std::vector<Out> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back(convert(std::move(row)));
  return out;
}

constexpr std::int64_t kDefaultDecisionLimit = 500;
constexpr std::int64_t kMaxDecisionLimit = 10000;
constexpr std::int64_t kDefaultAlertLimit = 100;
constexpr std::int64_t kMaxAlertLimit = 2000;

// An absent limit gives the fallback and a larger one is lowered to the cap without an error. For
// decisions, no limit gives 500, 20000 gives 10000 and 50 stays 50; an explicit 0 is passed on as
// 0.
std::int64_t capped_limit(const std::optional<std::uint32_t>& limit, std::int64_t fallback, std::int64_t cap) {
  if (!limit) return fallback;
  // The comparison is done in 64 bits, so every unsigned 32-bit value keeps its size and cannot
  // turn negative.
  return std::min<std::int64_t>(*limit, cap);
}

}  // namespace

struct DecisionListQuery {
  std::optional<std::string> scope, value, type, origin, scenario, ip, range;
  // Being unsigned, these have no negative values, which is why the code below checks only the
  // upper bound of limit.
  std::optional<std::uint32_t> limit, offset;
  std::optional<bool> active;
};
BOOST_DESCRIBE_STRUCT(DecisionListQuery, (), (scope, value, type, origin, scenario, ip, range, limit, offset, active))

struct AlertListQuery {
  std::optional<std::string> scope, value, since, until, scenario;
  std::optional<std::uint32_t> limit;
  std::optional<std::string> origin;  // read, not applied: stored alerts carry no origin
};
BOOST_DESCRIBE_STRUCT(AlertListQuery, (), (scope, value, since, until, scenario, limit, origin))

asio::awaitable<http::Response> list_crowdsec_decisions(http::Request& req, AppState& st) {
  // The query is parsed before the active server is looked up, so a malformed parameter is refused
  // without touching the database.
  auto query = http::query<DecisionListQuery>(req.query);
  if (!query) co_return api::rejection(query.error());
  auto server_id = co_await load_active_crowdsec_server(st);
  // The error is already a finished response, so it is returned as it stands. Unlike the status
  // routes, these views cannot answer without an active server.
  if (!server_id) co_return std::move(server_id.error());

  // The order must follow the members of DecisionFilter. Most of these values are optional texts,
  // so a swapped pair would compile and filter on the wrong column.
  DecisionFilter filter{query->scope, query->value, query->type, query->origin, query->scenario,
                        query->ip,    query->range, query->active};
  auto limit = capped_limit(query->limit, kDefaultDecisionLimit, kMaxDecisionLimit);
  // The offset falls back to 0, the first page. It has no cap, unlike the limit.
  auto rows = co_await find_crowdsec_decisions(st.db, *server_id, filter, limit, query->offset.value_or(0));
  if (!rows) co_return crowdsec_internal_error(rows.error());
  co_return json_answer(convert_all<Decision>(*rows, decision_from_row));
}

asio::awaitable<http::Response> list_crowdsec_alerts(http::Request& req, AppState& st) {
  auto query = http::query<AlertListQuery>(req.query);
  if (!query) co_return api::rejection(query.error());
  auto server_id = co_await load_active_crowdsec_server(st);
  if (!server_id) co_return std::move(server_id.error());

  // The two empty places are the time bounds, which are set below only if their text can be
  // parsed. A request with a valid since and an unreadable until is therefore filtered from below
  // only.
  AlertFilter filter{query->scope, query->value, query->scenario, std::nullopt, std::nullopt};
  // A bound that is no date-time is left out rather than refused.
  if (query->since) {
    if (auto t = parse_datetime(*query->since)) filter.since = *t;
  }
  if (query->until) {
    if (auto t = parse_datetime(*query->until)) filter.until = *t;
  }
  auto limit = capped_limit(query->limit, kDefaultAlertLimit, kMaxAlertLimit);
  auto rows = co_await find_crowdsec_alerts(st.db, *server_id, filter, limit);
  if (!rows) co_return crowdsec_internal_error(rows.error());
  co_return json_answer(convert_all<Alert>(*rows, alert_from_row));
}

// The local copy is tried first, and a hit is answered without contacting CrowdSec. Only a missing
// row leads to the local API, whereas a database error ends the request and does not fall through
// to it.
asio::awaitable<http::Response> get_crowdsec_alert(http::Request& req, AppState& st) {
  auto id = http::path_param<std::int64_t>(req.params, "id");
  if (!id) co_return api::rejection(id.error());
  auto server_id = co_await load_active_crowdsec_server(st);
  if (!server_id) co_return std::move(server_id.error());
  auto row = co_await find_crowdsec_alert(st.db, *server_id, *id);
  if (!row) co_return crowdsec_internal_error(row.error());
  if (*row) co_return json_answer(alert_from_row(std::move(**row)));

  // Not copied yet: the local API's own answer (held 60 s by the client).
  auto client = co_await crowdsec_registry_get_client(*st.crowdsec_registry);
  // Getting the client and asking for the alert can fail separately, and each has its own
  // conversion to a reply. The client must be checked before it is dereferenced for the call.
  if (!client) co_return error_reply(registry_error_into_response(std::move(client.error())));
  auto alert = co_await lapi_get_alert(**client, *id);
  if (!alert) co_return error_reply(lapi_error_into_response(std::move(alert.error())));
  co_return json_answer(*alert);
}

// The whole list is returned, since this route takes no filter, limit or offset from the request.
asio::awaitable<http::Response> list_crowdsec_machines(http::Request&, AppState& st) {
  auto server_id = co_await load_active_crowdsec_server(st);
  if (!server_id) co_return std::move(server_id.error());
  auto rows = co_await find_crowdsec_machines(st.db, *server_id);
  if (!rows) co_return crowdsec_internal_error(rows.error());
  co_return json_answer(convert_all<Machine>(*rows, machine_from_row));
}

asio::awaitable<http::Response> list_crowdsec_bouncers(http::Request&, AppState& st) {
  auto server_id = co_await load_active_crowdsec_server(st);
  if (!server_id) co_return std::move(server_id.error());
  auto rows = co_await find_crowdsec_bouncers(st.db, *server_id);
  if (!rows) co_return crowdsec_internal_error(rows.error());
  co_return json_answer(convert_all<Bouncer>(*rows, bouncer_from_row));
}

// ---- overview ---------------------------------------------------------------------------------------

namespace {

struct CrowdSecOverview {
  std::uint64_t active_decisions = 0;
  std::uint64_t machines = 0;
  std::uint64_t bouncers = 0;
  std::uint64_t alerts_24h = 0;
  // Pairs in a vector keep the order in which the query returned them, which a map keyed by name
  // would lose.
  std::vector<std::pair<std::string, std::int64_t>> by_origin;
  std::vector<std::pair<std::string, std::int64_t>> by_scenario;
};

// Each pair becomes a two-element array, so two entries give [["a",3],["b",1]] and an empty vector
// gives []. The comma is written before every element but the first, which leaves none at the end.
void write_pairs(json::Writer& w, const std::vector<std::pair<std::string, std::int64_t>>& pairs) {
  w.out += '[';
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) w.out += ',';
    w.out += '[';
    w.string(pairs[i].first);
    w.out += ',';
    w.integer(pairs[i].second);
    w.out += ']';
  }
  w.out += ']';
}

std::string overview_json(const CrowdSecOverview& o) {
  std::string out;
  // The writer appends to out itself, so raw pieces and written values land in one text in call
  // order. out must outlive the writer.
  json::Writer w(out);
  // The keys are written by hand together with their punctuation. A new member needs a leading
  // comma in its literal and a matching value call straight after it.
  w.out += R"({"active_decisions":)";
  w.unsigned_integer(o.active_decisions);
  w.out += R"(,"machines":)";
  w.unsigned_integer(o.machines);
  w.out += R"(,"bouncers":)";
  w.unsigned_integer(o.bouncers);
  w.out += R"(,"alerts_24h":)";
  w.unsigned_integer(o.alerts_24h);
  w.out += R"(,"by_origin":)";
  write_pairs(w, o.by_origin);
  w.out += R"(,"by_scenario":)";
  write_pairs(w, o.by_scenario);
  w.out += '}';
  return out;
}

}  // namespace

// Three queries run one after another, and a failure in any of them ends the request, so a partly
// filled overview is never sent. As they are separate reads, the totals and the two rankings can
// differ slightly if the copies change in between.
asio::awaitable<http::Response> get_crowdsec_overview(http::Request&, AppState& st) {
  auto server_id = co_await load_active_crowdsec_server(st);
  if (!server_id) co_return std::move(server_id.error());
  // 86400 seconds are 24 hours, counted back from now and not from midnight. A request at 15:00
  // UTC counts alerts from 15:00 UTC the day before.
  auto since = now_utc() - std::chrono::seconds(86400);
  auto counts = co_await count_crowdsec_rows(st.db, *server_id, since);
  if (!counts) co_return crowdsec_internal_error(counts.error());
  auto origins = co_await top_decision_keys(st.db, DecisionKey::Origin, *server_id);
  if (!origins) co_return crowdsec_internal_error(origins.error());
  auto scenarios = co_await top_decision_keys(st.db, DecisionKey::Scenario, *server_id);
  if (!scenarios) co_return crowdsec_internal_error(scenarios.error());
  // Positional again: the four counts share one type and so do the two lists, so their order must
  // match the members of CrowdSecOverview.
  CrowdSecOverview o{counts->decisions, counts->machines,   counts->bouncers,
                     counts->alerts_since, std::move(*origins), std::move(*scenarios)};
  co_return http::json(200, overview_json(o));
}

// The points are passed on just as the query returns them, with no conversion here, so the query's
// record type decides the shape of the answer.
asio::awaitable<http::Response> get_crowdsec_decisions_map(http::Request&, AppState& st) {
  auto server_id = co_await load_active_crowdsec_server(st);
  if (!server_id) co_return std::move(server_id.error());
  auto points = co_await decision_map_points(st.db, *server_id);
  if (!points) co_return crowdsec_internal_error(points.error());
  co_return json_answer(*points);
}

}  // namespace quorindale::crowdsec
