/*
 * Answers the billing routes and does the arithmetic behind them. The upper part touches no
 * database: it merges settings, orders overhead items and turns servers into rows, then rows into
 * totals per group and overall. The handlers below are coroutines that load what they need through
 * the query functions, hand it to those pure functions and answer with JSON, returning at the
 * first failure. The handlers that write establish the caller and the right to write first, and
 * validate on a local copy, so a refused request reaches no store call. No state is kept here
 * between requests.
 */
#include "billing/handlers.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include "api/kit.hpp"
#include "db/error.hpp"
#include "billing/queries.hpp"
#include "core/utf8.hpp"
#include "http/extract.hpp"
#include "api/server_lookup.hpp"
#include "servers/queries.hpp"

namespace quorindale::billing {

namespace asio = boost::asio;
using entity::BillingOverhead;
using entity::Server;

// ---- pure parts ------------------------------------------------------------------------------------

BillingSettings settings_from_stored(const std::optional<boost::json::value>& stored) {
  // Only an object holds the three keys; the array form of a record is for request bodies.
  if (!stored || !stored->is_object()) return BillingSettings{};
  auto read = json::from_value<BillingSettings>(*stored);
  if (!read) return BillingSettings{};
  return std::move(*read);
}

// Works on its own copy of the settings, so a refusal at a later check also discards what an
// earlier one changed: a valid rate sent together with a blank currency changes nothing.
tl::expected<BillingSettings, std::string> apply_settings_update(BillingSettings current,
                                                                 const UpdateBillingSettings& update) {
  if (update.enabled) current.enabled = *update.enabled;
  if (update.default_vat_rate) {
    const double rate = *update.default_vat_rate;
    // The range is tested in negated form so that NaN, for which both comparisons are false, is
    // refused too. The bounds 0 and 100 themselves pass.
    if (!(rate >= 0.0 && rate <= 100.0)) return tl::unexpected(std::string("default_vat_rate must be 0-100"));
    current.default_vat_rate = rate;
  }
  if (update.currency) {
    if (utf8::trim(*update.currency).empty()) return tl::unexpected(std::string("currency cannot be empty"));
    current.currency = *update.currency;
  }
  return current;
}

void sort_overhead(std::vector<BillingOverhead>& items) {
  // The comparison must stay strict: with >= two equal amounts would each sort before the other,
  // which breaks the ordering std::stable_sort requires.
  std::stable_sort(items.begin(), items.end(),
                   [](const BillingOverhead& a, const BillingOverhead& b) { return a.amount_ttc > b.amount_ttc; });
}

ServerBillingResponse server_billing_response(const Server& s) {
  return ServerBillingResponse{s.id,
                               s.billing_cost_server_ttc,
                               s.billing_cost_maintenance_ttc,
                               s.billing_cost_extra_ttc,
                               s.billing_revenue_ttc,
                               s.billing_notes,
                               s.billing_vat_applicable};
}

namespace {

// Total cost, margin and margin percentage from the four sums; the quotient is taken before the
// product by 100, so 2/3 of a margin reads 66.66666666666666.
void complete_totals(double server, double maintenance, double extra, double revenue, double& cost_total,
                     double& margin, std::optional<double>& percent) {
  cost_total = server + maintenance + extra;
  margin = revenue - cost_total;
  // Without revenue there is nothing to divide by, so the percentage stays empty instead of
  // becoming infinite or NaN. A loss gives a negative figure: revenue 100 against a cost of 150 is
  // a margin of -50 and -50 percent.
  percent = revenue > 0 ? std::optional<double>(margin / revenue * 100) : std::nullopt;
}

BillingTotals totals_of(double server, double maintenance, double extra, double revenue) {
  BillingTotals t;
  t.cost_server_ttc = server;
  t.cost_maintenance_ttc = maintenance;
  t.cost_extra_ttc = extra;
  t.revenue_ttc = revenue;
  complete_totals(server, maintenance, extra, revenue, t.cost_total_ttc, t.margin_ttc, t.margin_percent);
  return t;
}

// The amounts are copied as optionals, so one that was not entered stays empty in the row although
// it counts as 0 in the row's total. A group id that is not in the index leaves group_name empty
// but keeps group_id, so build_billing_summary still gathers the row under that id.
ServerBillingRow billing_row(const Server& s, const std::unordered_map<Uuid, const entity::ServerGroup*>& groups) {
  ServerBillingRow row;
  row.server_id = s.id;
  row.hostname = s.hostname;
  row.group_id = s.group_id;
  if (s.group_id) {
    if (auto it = groups.find(*s.group_id); it != groups.end()) row.group_name = it->second->name;
  }
  row.cost_server_ttc = s.billing_cost_server_ttc;
  row.cost_maintenance_ttc = s.billing_cost_maintenance_ttc;
  row.cost_extra_ttc = s.billing_cost_extra_ttc;
  row.revenue_ttc = s.billing_revenue_ttc;
  row.vat_applicable = s.billing_vat_applicable;
  complete_totals(s.billing_cost_server_ttc.value_or(0), s.billing_cost_maintenance_ttc.value_or(0),
                  s.billing_cost_extra_ttc.value_or(0), s.billing_revenue_ttc.value_or(0), row.cost_total_ttc,
                  row.margin_ttc, row.margin_percent);
  return row;
}

// Tests whether an amount is present, not its value: a server with a revenue of 0 entered counts
// as configured, one with only a note or a VAT flag does not.
bool is_configured(const ServerBillingRow& r) {
  return r.cost_server_ttc || r.cost_maintenance_ttc || r.cost_extra_ttc || r.revenue_ttc;
}

}  // namespace

// The percentage comes from the sums and is not an average of the rows' percentages. Rows of
// revenue 100 with cost 50 (50 percent) and revenue 300 with cost 270 (10 percent) give 80 of 400,
// so 20 percent. No rows give zeros and an empty percentage.
BillingTotals sum_billing_totals(const std::vector<ServerBillingRow>& rows) {
  double server = 0, maintenance = 0, extra = 0, revenue = 0;
  for (const auto& r : rows) {
    server += r.cost_server_ttc.value_or(0);
    maintenance += r.cost_maintenance_ttc.value_or(0);
    extra += r.cost_extra_ttc.value_or(0);
    revenue += r.revenue_ttc.value_or(0);
  }
  return totals_of(server, maintenance, extra, revenue);
}

BillingSummary build_billing_summary(const BillingSettings& settings, const std::vector<Server>& servers,
                                     const std::vector<entity::ServerGroup>& groups,
                                     std::vector<BillingOverhead> overhead) {
  // Holds pointers into the caller's groups vector, which must stay unchanged while the summary is
  // built. Names and colours are copied out, so the result does not depend on it afterwards.
  std::unordered_map<Uuid, const entity::ServerGroup*> group_index;
  for (const auto& g : groups) group_index.emplace(g.id, &g);

  BillingSummary out;
  out.vat_rate = settings.default_vat_rate;
  out.currency = settings.currency;
  out.servers.reserve(servers.size());
  for (const auto& s : servers) out.servers.push_back(billing_row(s, group_index));
  out.server_count = out.servers.size();
  out.configured_count = static_cast<std::uint64_t>(std::count_if(out.servers.begin(), out.servers.end(), is_configured));
  out.server_totals = sum_billing_totals(out.servers);

  // The key without a group sorts before every group id; ids in the order of their bytes.
  std::map<std::optional<Uuid>, std::vector<ServerBillingRow>> by_key;
  // Rows are copied into their groups because out.servers has to keep the full list in its given
  // order.
  for (const auto& row : out.servers) by_key[row.group_id].push_back(row);
  for (const auto& [key, rows] : by_key) {
    GroupBillingSummary g;
    g.group_id = key;
    if (key) {
      if (auto it = group_index.find(*key); it != group_index.end()) {
        g.group_name = it->second->name;
        g.group_color = it->second->color;
      }
    }
    g.server_count = rows.size();
    g.totals = sum_billing_totals(rows);
    out.by_group.push_back(std::move(g));
  }
  // Highest server cost first, overhead not included. As the sort is stable, groups of equal cost
  // stay in the key order of the map, which makes the output repeatable.
  std::stable_sort(out.by_group.begin(), out.by_group.end(), [](const auto& a, const auto& b) {
    return a.totals.cost_total_ttc > b.totals.cost_total_ttc;
  });

  // The sum has to be taken before the vector is moved into the result.
  for (const auto& item : overhead) out.overhead_total_ttc += item.amount_ttc;
  sort_overhead(overhead);
  out.overhead = std::move(overhead);

  // The overall totals start as a copy of the server totals, then the overhead is added as a
  // second cost. Only the total cost, margin and percentage change; the three cost parts still
  // describe servers alone. With server costs of 100, revenue of 200 and overhead of 50, the total
  // cost goes from 100 to 150, the margin from 100 to 50 and the percentage from 50 to 25. The
  // reference st points at server_totals, so writing to totals does not disturb the inputs.
  const auto& st = out.server_totals;
  out.totals = st;
  complete_totals(st.cost_total_ttc, out.overhead_total_ttc, 0.0, st.revenue_ttc, out.totals.cost_total_ttc,
                  out.totals.margin_ttc, out.totals.margin_percent);
  return out;
}

// ---- handlers --------------------------------------------------------------------------------------

namespace {

constexpr std::string_view kBillingLogTarget = "quorindale_server::api::billing";

// The database error's text goes to the log, never to the caller.
http::Response database_error(const Error& e) { return api::database_failure(kBillingLogTarget, "Database error", e); }

http::Response global_admin_required() { return http::error(403, "Global admin required"); }
http::Response overhead_not_found() { return http::error(404, "Overhead item not found"); }

template <class T>
http::Response json_reply(const T& value, int status = 200) {
  return http::json(status, json::write(value));
}

// Only a failed query is an error here; an absent or unreadable value has already become the
// defaults when this returns.
asio::awaitable<Result<BillingSettings>> load_billing_settings(const db::Db& db) {
  auto stored = co_await load_billing_value(db);
  if (!stored) co_return fail(stored.error());
  co_return settings_from_stored(*stored);
}

}  // namespace

// Before anything has been stored this answers 200 with the defaults, not 404.
asio::awaitable<http::Response> get_billing_settings(http::Request&, AppState& st) {
  auto settings = co_await load_billing_settings(st.db);
  if (!settings) co_return database_error(settings.error());
  co_return json_reply(*settings);
}

asio::awaitable<http::Response> update_billing_settings(http::Request& req, AppState& st) {
  auto ctx = api::auth_context_from_request_parts(req);
  if (!ctx) co_return api::rejection(ctx.error());
  auto body = http::json_body<UpdateBillingSettings>(req.header("content-type"), req.body);
  if (!body) co_return api::rejection(body.error());
  if (!ctx->is_global_admin) co_return global_admin_required();

  auto current = co_await load_billing_settings(st.db);
  if (!current) co_return database_error(current.error());
  // The update is merged over what load_billing_settings returned, so if the stored value was
  // absent or unreadable, this writes a complete object made of the defaults and the fields sent.
  auto merged = apply_settings_update(std::move(*current), *body);
  if (!merged) co_return http::error(400, merged.error());
  const auto value = json::to_value(*merged);
  const Timestamp now = now_utc();
  auto stored = co_await store_billing_value(st.db, value, now);
  if (!stored) co_return database_error(stored.error());
  co_return json_reply(*merged);
}

asio::awaitable<http::Response> list_overhead_items(http::Request&, AppState& st) {
  auto items = co_await list_overhead(st.db);
  if (!items) co_return database_error(items.error());
  // The query's order by creation time and id survives among items of equal amount, because the
  // sort is stable.
  sort_overhead(*items);
  co_return json_reply(*items);
}

// The caller is settled first, then the body, then the admin right, so a body that cannot be read
// is answered as such even when the caller is not a global admin.
asio::awaitable<http::Response> create_overhead_item(http::Request& req, AppState& st) {
  auto ctx = api::auth_context_from_request_parts(req);
  if (!ctx) co_return api::rejection(ctx.error());
  auto body = http::json_body<CreateOverheadItem>(req.header("content-type"), req.body);
  if (!body) co_return api::rejection(body.error());
  if (!ctx->is_global_admin) co_return global_admin_required();

  const auto name = utf8::trim(body->name);
  if (name.empty()) co_return http::error(400, "name cannot be empty");
  if (body->amount_ttc < 0) co_return http::error(400, "amount_ttc must be >= 0");
  BillingOverhead row;
  row.id = Uuid::random();
  row.name = std::string(name);
  row.amount_ttc = body->amount_ttc;
  // A note of nothing but white space is stored as no note at all, the same as leaving it out.
  if (body->notes) {
    const auto notes = utf8::trim(*body->notes);
    if (!notes.empty()) row.notes = std::string(notes);
  }
  row.created_at = now_utc();
  row.updated_at = row.created_at;
  auto stored = co_await insert_overhead(st.db, row);
  if (!stored) co_return database_error(stored.error());
  co_return json_reply(*stored);
}

// Reads the item, changes the fields that were sent on a local row and writes that row back. A 400
// from a later field therefore leaves the stored item untouched, even if an earlier field was
// valid.
asio::awaitable<http::Response> update_overhead_item(http::Request& req, AppState& st) {
  auto caller = api::caller_and_id(req);
  if (!caller) co_return api::rejection(caller.error());
  auto body = http::json_body<UpdateOverheadItem>(req.header("content-type"), req.body);
  if (!body) co_return api::rejection(body.error());
  if (!caller->ctx.is_global_admin) co_return global_admin_required();

  auto found = co_await find_overhead(st.db, caller->id);
  if (!found) co_return database_error(found.error());
  if (!*found) co_return overhead_not_found();
  BillingOverhead row = std::move(**found);
  if (body->name) {
    const auto name = utf8::trim(*body->name);
    if (name.empty()) co_return http::error(400, "name cannot be empty");
    row.name = std::string(name);
  }
  if (body->amount_ttc) {
    if (*body->amount_ttc < 0) co_return http::error(400, "amount_ttc must be >= 0");
    row.amount_ttc = *body->amount_ttc;
  }
  if (body->notes) {
    const auto notes = utf8::trim(*body->notes);
    // Sending a blank text is the way to remove a note, while " rent " is stored as "rent".
    row.notes = notes.empty() ? std::nullopt : std::optional<std::string>(std::string(notes));
  }
  row.updated_at = now_utc();
  auto stored = co_await update_overhead(st.db, row);
  // The item can be deleted between the lookup above and this write, so a not-found error here
  // gets the same 404 as a failed lookup.
  if (!stored) co_return db::is_not_found(stored.error()) ? overhead_not_found() : database_error(stored.error());
  co_return json_reply(*stored);
}

asio::awaitable<http::Response> delete_overhead_item(http::Request& req, AppState& st) {
  auto caller = api::caller_and_id(req);
  if (!caller) co_return api::rejection(caller.error());
  if (!caller->ctx.is_global_admin) co_return global_admin_required();
  auto deleted = co_await delete_overhead(st.db, caller->id);
  if (!deleted) co_return database_error(deleted.error());
  // A delete that matched no row is a 404, so repeating a successful delete answers 204 first and
  // 404 afterwards.
  if (*deleted == 0) co_return overhead_not_found();
  co_return http::empty(204);
}

asio::awaitable<http::Response> get_server_billing(http::Request& req, AppState& st) {
  auto caller = api::caller_and_id(req);
  if (!caller) co_return api::rejection(caller.error());
  auto server = co_await api::visible_server(st.db, caller->ctx, caller->id, api::LookupFailure::error_text);
  // The error side of visible_server is already a finished response, so it is passed on as it is.
  if (!server) co_return std::move(server.error());
  co_return json_reply(server_billing_response(*server));
}

asio::awaitable<http::Response> update_server_billing(http::Request& req, AppState& st) {
  auto caller = api::caller_and_id(req);
  if (!caller) co_return api::rejection(caller.error());
  auto body = http::json_body<UpdateServerBilling>(req.header("content-type"), req.body);
  if (!body) co_return api::rejection(body.error());
  auto server = co_await api::visible_server(st.db, caller->ctx, caller->id, api::LookupFailure::error_text);
  if (!server) co_return std::move(server.error());
  // The role check has to follow the lookup, since the role is the one held in the server's own
  // organization. Reading the figures in get_server_billing asks for visibility only; writing them
  // asks for more.
  if (!caller->ctx.is_global_admin) {
    const auto role = api::role_in(caller->ctx, server->organization_id);
    if (role != api::Role::admin) co_return http::error(403, "Admin role required");
  }

  Server row = std::move(*server);
  // These are plain assignments, not merges: a body holding just revenue_ttc clears the three
  // costs and the note.
  row.billing_cost_server_ttc = body->cost_server_ttc;
  row.billing_cost_maintenance_ttc = body->cost_maintenance_ttc;
  row.billing_cost_extra_ttc = body->cost_extra_ttc;
  row.billing_revenue_ttc = body->revenue_ttc;
  row.billing_notes = body->notes;
  if (body->vat_applicable) row.billing_vat_applicable = *body->vat_applicable;
  auto stored = co_await store_server_billing(st.db, row);
  if (!stored) {
    if (db::is_not_found(stored.error())) co_return http::error(404, "Server not found");
    co_return database_error(stored.error());
  }
  co_return json_reply(server_billing_response(*stored));
}

asio::awaitable<http::Response> get_billing_summary(http::Request& req, AppState& st) {
  auto ctx = api::auth_context_from_request_parts(req);
  if (!ctx) co_return api::rejection(ctx.error());
  auto settings = co_await load_billing_settings(st.db);
  if (!settings) co_return database_error(settings.error());
  // Ordered by host name, so the server list reads the same on every call.
  const std::optional<Uuid> every_organization;
  auto all = co_await db::list_all_servers(st.db, every_organization);
  if (!all) co_return database_error(all.error());
  std::vector<Server> visible;
  visible.reserve(all->size());
  for (auto& s : *all) {
    // The access test reads the server's ids before the move empties the element; the loaded list
    // is not used again. Filtering here, ahead of the summary, keeps servers the caller cannot
    // access out of the rows, counts and sums alike.
    if (api::can_access_server(*ctx, s.organization_id, s.id, s.group_id)) visible.push_back(std::move(s));
  }
  auto groups = co_await list_all_groups(st.db);
  if (!groups) co_return database_error(groups.error());
  auto overhead = co_await list_overhead(st.db);
  if (!overhead) co_return database_error(overhead.error());
  // Groups and overhead items are passed unfiltered, so the whole overhead is set against the
  // revenue of just the servers this caller sees.
  auto summary = build_billing_summary(*settings, visible, *groups, std::move(*overhead));
  co_return json_reply(summary);
}

}  // namespace quorindale::billing
