/*
 * Answers the HTTP routes for Cloudflare zones by joining live calls to Cloudflare with the stored
 * zone rows, their server links and the caller's rights. The helpers in the unnamed namespace hand
 * back either a checked value or a finished response, and a route returns that response at the
 * first step that fails. A sync copies the account's zones into the database and links new zones
 * to servers whose addresses match their DNS records. The switches go to Cloudflare first and
 * touch the stored row only after it agreed, so a refused change leaves the row as it was.
 * Cloudflare's own failures become 502, database failures go through one shared helper that logs
 * them.
 */
#include "cloudflare/handlers.hpp"

#include <algorithm>
#include <optional>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/value.hpp>

#include "api/kit.hpp"
#include "db/error.hpp"
#include "api/context.hpp"
#include "cloudflare/client.hpp"
#include "cloudflare/queries.hpp"
#include "cloudflare/records.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/client_text.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "http/extract.hpp"
#include "api/server_lookup.hpp"
#include "servers/queries.hpp"

namespace quorindale::cloudflare {

namespace asio = boost::asio;
using api::AuthContext;
using entity::CloudflareZone;
using entity::CloudflareZoneServer;
using entity::Server;

namespace {

// Read by link_request for both linking and unlinking, so the DELETE route needs a JSON body as
// well.
struct LinkBody {
  Uuid server_id;
};
BOOST_DESCRIBE_STRUCT(LinkBody, (), (server_id))

struct DevModeBody {
  // Serves two routes, development mode and under attack, since both take just an on/off flag.
  bool enabled = false;
};
BOOST_DESCRIBE_STRUCT(DevModeBody, (), (enabled))

struct PauseBody {
  bool paused = false;
};
BOOST_DESCRIBE_STRUCT(PauseBody, (), (paused))

struct AnalyticsQuery {
  // When absent, get_zone_analytics puts "-30d" here and "now" for the end of the range.
  std::optional<std::string> since;
  std::optional<std::string> until;
};
BOOST_DESCRIBE_STRUCT(AnalyticsQuery, (), (since, until))

struct AnalyticsVariables {
  std::string zoneTag;
  std::string since;
  std::string until;
};
BOOST_DESCRIBE_STRUCT(AnalyticsVariables, (), (zoneTag, since, until))

struct AnalyticsRequest {
  // The usual shape of a GraphQL request over HTTP: the query text and its variables travel as two
  // members, so the zone identifier and dates are never pasted into the query text.
  std::string query;
  AnalyticsVariables variables;
};
BOOST_DESCRIBE_STRUCT(AnalyticsRequest, (), (query, variables))

struct SecurityLevelAnswer {
  // The under-attack route answers with the level it set, where the other switches answer a bare
  // ok.
  bool ok = true;
  std::string security_level;
};
BOOST_DESCRIBE_STRUCT(SecurityLevelAnswer, (), (ok, security_level))

http::Response ok() { return http::json(200, R"({"ok":true})"); }
http::Response not_configured() { return http::error(400, std::string(kNotConfigured)); }
// The text reaches the caller as it is; those from the client already start with the prefix of the
// operation that failed.
http::Response bad_gateway(std::string text) { return http::error(502, std::move(text)); }
http::Response editor_required() { return http::error(403, "Editor or admin role required"); }

template <class T>
http::Response json_reply(const T& value) {
  return http::json(200, json::write(value));
}

auto log() { return logging::logger(kCloudflareApiLogTarget); }

// The database error's text goes to the log, never to the caller.
http::Response database_error(const Error& e) {
  return api::database_failure(kCloudflareApiLogTarget, "Database error", e);
}

// A change to the account's zones: a global administrator, or an editor or admin of some
// organisation. Zones belong to no organisation, so a viewer-only caller changes none.
bool may_change_zones(const AuthContext& ctx) {
  // With no memberships any_of is false, so such a caller is refused unless they are a global
  // administrator. One editor role in one organisation is enough.
  return ctx.is_global_admin || std::any_of(ctx.memberships.begin(), ctx.memberships.end(), [](const auto& m) {
           return api::role_at_least(m.role, api::Role::editor);
         });
}

// Used to leave servers out of a reply silently, not to refuse the request.
bool may_see(const AuthContext& ctx, const Server& s) {
  return api::can_access_server(ctx, s.organization_id, s.id, s.group_id);
}

// The caller and the zone identifier of the path, or the rejection.
struct CallerAndZone {
  AuthContext ctx;
  std::string zone_id;
};
// The caller is checked before the path, so an unauthenticated request is answered as such even
// when its zone identifier is bad too.
http::Extracted<CallerAndZone> caller_and_zone(const http::Request& req) {
  auto ctx = api::auth_context_from_request_parts(req);
  if (!ctx) return tl::unexpected(ctx.error());
  auto zone_id = http::path_param<std::string>(req.params, "zone_id");
  if (!zone_id) return tl::unexpected(zone_id.error());
  return CallerAndZone{std::move(*ctx), std::move(*zone_id)};
}

// The servers of a zone's links that still exist and that the caller may see, in link order.
asio::awaitable<Result<std::vector<LinkedServer>>> linked_servers(const AppState& st, const AuthContext& ctx,
                                                                  const std::string& zone_id) {
  // Each link costs one further server query. A database error on one of them discards the servers
  // gathered so far, so a caller never takes a partial list for a complete one.
  auto links = co_await links_of_zone(st.db, zone_id);
  if (!links) co_return tl::unexpected(std::move(links.error()));
  std::vector<LinkedServer> out;
  for (const auto& link : *links) {
    auto server = co_await db::find_server_by_id(st.db, link.server_id);
    if (!server) co_return tl::unexpected(std::move(server.error()));
    // The outer optional is empty when the link's server no longer exists; that link is skipped,
    // not treated as an error.
    if (*server && may_see(ctx, **server)) out.push_back(LinkedServer{(*server)->id, (*server)->hostname});
  }
  co_return out;
}

// Sync of one zone not stored yet: its row, and links to the servers its address records name.
asio::awaitable<Result<void>> create_zone(const AppState& st, const CloudflareClient& client, const CfZone& zone,
                                          const std::vector<Server>& servers, Timestamp now,
                                          ZoneSyncSummary& summary) {
  // Points into the caller's server list, which has to stay alive and unchanged across the awaits
  // below; sync_zones holds it for the whole loop.
  std::vector<const Server*> matched;
  auto records = co_await list_dns_records(client, zone.id);
  if (!records) {
    // A failed DNS read costs the zone its automatic links but not its row: matched stays empty,
    // the failure is counted and the insert below still runs.
    log()->warn("DNS read failed for zone — check token scope zone_id={} error={}", text::log_safe(zone.id),
                text::log_safe(records.error()));
    ++summary.dns_errors;
  } else if (auto addresses = address_contents(*records); !addresses.empty()) {
    for (const auto& s : servers) {
      if (server_matches_ips(addresses, s)) matched.push_back(&s);
    }
  }
  // Cloudflare's development mode number is reduced to a flag: 7200 gives true, 0 and negative
  // numbers give false.
  CloudflareZone row{Uuid::random(), zone.id, zone.name, zone.status, zone.paused, zone.development_mode > 0,
                     zone.plan.name, now, now};
  // The zone goes in before its links, and each counter moves only once its insert has succeeded.
  auto inserted = co_await insert_zone(st.db, row);
  if (!inserted) co_return tl::unexpected(std::move(inserted.error()));
  ++summary.created;
  for (const Server* s : matched) {
    // A zone that left the account and came back still has its old links: keep them once.
    auto existing = co_await find_link(st.db, zone.id, s->id);
    if (!existing) co_return tl::unexpected(std::move(existing.error()));
    if (*existing) continue;
    const CloudflareZoneServer row{Uuid::random(), zone.id, s->id, now};
    auto link = co_await insert_link(st.db, row);
    if (!link) co_return tl::unexpected(std::move(link.error()));
    // Counts new links only: with three matching servers, one of them already linked, this adds
    // two.
    ++summary.auto_linked;
  }
  co_return Result<void>{};
}

// The zone of the path must be stored; the link routes answer 404 otherwise.
asio::awaitable<std::optional<http::Response>> check_zone_stored(const AppState& st, const std::string& zone_id) {
  // The result reads the other way round from most: a filled optional is the response to send, an
  // empty one means the request may go on.
  auto zone = co_await find_zone(st.db, zone_id);
  if (!zone) co_return database_error(zone.error());
  if (!*zone) co_return api::not_found("Zone not found");
  co_return std::nullopt;
}

// A link may be changed by a global administrator, or by an editor or admin of the server's
// organisation who may see it.
asio::awaitable<std::optional<http::Response>> check_link_rights(const AppState& st, const AuthContext& ctx,
                                                                 Uuid server_id) {
  // A global administrator passes without the server being read, so this check does not stop them
  // from removing a link whose server is gone.
  if (ctx.is_global_admin) co_return std::nullopt;
  auto server = co_await api::visible_server(st.db, ctx, server_id, api::LookupFailure::error_text);
  if (!server) co_return std::move(server.error());
  // The role must be held in this server's own organisation; being an editor elsewhere, which is
  // enough for the switches, does not count here.
  if (!api::has_role_at_least(ctx, server->organization_id, api::Role::editor)) co_return editor_required();
  co_return std::nullopt;
}

// The caller, zone and link body of the two link routes, with the zone and rights checked.
struct LinkRequest {
  std::string zone_id;
  Uuid server_id;
};
// The steps run from cheap to costly: caller and body come from the request alone, and the
// database is asked only once both are valid. The zone identifier is moved out last because the
// checks before it still use it.
asio::awaitable<tl::expected<LinkRequest, http::Response>> link_request(const http::Request& req, const AppState& st) {
  auto caller = caller_and_zone(req);
  if (!caller) co_return tl::unexpected(api::rejection(caller.error()));
  auto body = http::json_body<LinkBody>(req.header("content-type"), req.body);
  if (!body) co_return tl::unexpected(api::rejection(body.error()));
  if (auto refused = co_await check_zone_stored(st, caller->zone_id)) co_return tl::unexpected(std::move(*refused));
  if (auto refused = co_await check_link_rights(st, caller->ctx, body->server_id))
    co_return tl::unexpected(std::move(*refused));
  co_return LinkRequest{std::move(caller->zone_id), body->server_id};
}

// The common start of the switches: caller, zone, body, the right to change zones and a client.
template <class Body>
struct SwitchRequest {
  // Owns its parts, so a route can keep using them across its awaits without going back to the
  // request.
  std::string zone_id;
  Body body;
  CloudflareClient client;
};
// Marks a switch that takes no body; the request body is then never looked at.
struct NoBody {};
template <class Body>
tl::expected<SwitchRequest<Body>, http::Response> switch_request(const http::Request& req, const AppState& st) {
  // Runs without the database and does not ask whether the zone is stored, so a switch also
  // reaches zones that were never synced.
  auto caller = caller_and_zone(req);
  if (!caller) return tl::unexpected(api::rejection(caller.error()));
  Body body{};
  // Has to be `if constexpr`, so that no JSON reader is instantiated for NoBody. The body is read
  // before the role is checked, hence a viewer sending a malformed body gets the body's rejection,
  // not 403.
  if constexpr (!std::is_same_v<Body, NoBody>) {
    auto read = http::json_body<Body>(req.header("content-type"), req.body);
    if (!read) return tl::unexpected(api::rejection(read.error()));
    body = std::move(*read);
  }
  if (!may_change_zones(caller->ctx)) return tl::unexpected(editor_required());
  auto client = configured_cloudflare_client(st);
  if (!client) return tl::unexpected(not_configured());
  return SwitchRequest<Body>{std::move(caller->zone_id), std::move(body), std::move(*client)};
}

}  // namespace

asio::awaitable<http::Response> sync_zones(http::Request& req, AppState& st) {
  auto ctx = api::auth_context_from_request_parts(req);
  if (!ctx) co_return api::rejection(ctx.error());
  if (!may_change_zones(*ctx)) co_return editor_required();
  auto client = configured_cloudflare_client(st);
  if (!client) co_return not_configured();
  // The whole list is fetched before the first write, so a failure on a later page changes no row.
  // The deletion at the end relies on this too: a partial list would remove zones that still
  // exist.
  auto zones = co_await list_zones(*client);
  if (!zones) co_return bad_gateway(std::move(zones.error()));
  // Read once and shared by all new zones. The caller's view is not applied, because links follow
  // from addresses and not from who started the sync.
  auto servers = co_await db::list_all_servers(st.db, std::nullopt);
  if (!servers) co_return database_error(servers.error());
  // One time for the whole pass, so rows written by the same sync carry the same stamp.
  const Timestamp now = now_utc();

  ZoneSyncSummary summary;
  // Counts what Cloudflare listed, not what was written. With five zones, one new, three rewritten
  // and one deleted meanwhile, total is 5 while created and updated add up to 4.
  summary.total = zones->size();
  for (const auto& zone : *zones) {
    auto row = co_await find_zone(st.db, zone.id);
    if (!row) co_return database_error(row.error());
    if (*row) {
      // A reference into the row just read, so the fields not assigned here keep their stored
      // values. This branch reads no DNS records and adds no links; automatic linking belongs to
      // create_zone.
      CloudflareZone& z = **row;
      z.name = zone.name;
      z.status = zone.status;
      z.paused = zone.paused;
      z.development_mode = zone.development_mode > 0;
      z.plan = zone.plan.name;
      z.updated_at = now;
      auto written = co_await rewrite_zone(st.db, z);
      // A zone deleted meanwhile (by a sync beside this one) is left deleted.
      if (!written && db::is_not_found(written.error())) continue;
      if (!written) co_return database_error(written.error());
      ++summary.updated;
      continue;
    }
    auto created = co_await create_zone(st, *client, zone, *servers, now, summary);
    if (!created) co_return database_error(created.error());
  }
  // Without this test an empty list would match every stored row in the deletion, since no
  // identifier is in an empty array, and the table would be cleared.
  if (!zones->empty()) {
    std::vector<std::string> ids;
    ids.reserve(zones->size());
    for (const auto& zone : *zones) ids.push_back(zone.id);
    auto removed = co_await delete_zones_except(st.db, ids);
    if (!removed) co_return database_error(removed.error());
  }
  log()->info("Cloudflare zones synced total={} created={} updated={} auto_linked={} dns_errors={}", summary.total,
              summary.created, summary.updated, summary.auto_linked, summary.dns_errors);
  co_return json_reply(summary);
}

asio::awaitable<http::Response> list_cloudflare_zones(http::Request& req, AppState& st) {
  auto ctx = api::auth_context_from_request_parts(req);
  if (!ctx) co_return api::rejection(ctx.error());
  auto rows = co_await list_zone_rows(st.db);
  if (!rows) co_return database_error(rows.error());
  std::vector<ZoneWithServers> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    // Filters the servers, not the zones: a zone whose servers are all hidden from the caller is
    // still listed, with an empty server list.
    auto servers = co_await linked_servers(st, *ctx, row.zone_id);
    if (!servers) co_return database_error(servers.error());
    out.push_back(zone_with_servers(row, std::move(*servers)));
  }
  co_return json_reply(out);
}

asio::awaitable<http::Response> link_zone_server(http::Request& req, AppState& st) {
  auto link = co_await link_request(req, st);
  if (!link) co_return std::move(link.error());
  auto existing = co_await find_link(st.db, link->zone_id, link->server_id);
  if (!existing) co_return database_error(existing.error());
  // Linking twice is no error: an existing link is left alone and the answer is the same ok.
  if (!*existing) {
    const CloudflareZoneServer row{Uuid::random(), link->zone_id, link->server_id, now_utc()};
    auto inserted = co_await insert_link(st.db, row);
    if (!inserted) co_return database_error(inserted.error());
  }
  co_return ok();
}

asio::awaitable<http::Response> unlink_zone_server(http::Request& req, AppState& st) {
  auto link = co_await link_request(req, st);
  if (!link) co_return std::move(link.error());
  // The result is checked for an error only, so unlinking a pair that was not linked also answers
  // ok.
  auto removed = co_await delete_link(st.db, link->zone_id, link->server_id);
  if (!removed) co_return database_error(removed.error());
  co_return ok();
}

asio::awaitable<http::Response> purge_zone_cache_route(http::Request& req, AppState& st) {
  auto call = switch_request<NoBody>(req, st);
  if (!call) co_return std::move(call.error());
  // A purge changes nothing that is stored here, so this route ends without a database step.
  auto done = co_await purge_zone_cache(call->client, call->zone_id);
  if (!done) co_return bad_gateway(std::move(done.error()));
  log()->info("Cloudflare cache purged zone_id={}", text::log_client(call->zone_id));
  co_return ok();
}

asio::awaitable<http::Response> set_development_mode_route(http::Request& req, AppState& st) {
  auto call = switch_request<DevModeBody>(req, st);
  if (!call) co_return std::move(call.error());
  const bool enabled = call->body.enabled;
  auto done = co_await set_development_mode(call->client, call->zone_id, enabled);
  if (!done) co_return bad_gateway(std::move(done.error()));
  // Cloudflare has already switched at this point. A database error from here on answers a failure
  // although the new mode is in force, and repeating the request sets the same value again.
  auto zone = co_await find_zone(st.db, call->zone_id);
  if (!zone) co_return database_error(zone.error());
  if (*zone) {
    (*zone)->development_mode = enabled;
    (*zone)->updated_at = now_utc();
    auto stored = co_await store_development_mode(st.db, **zone);
    // A zone deleted since its read has nothing left to record the switch in, like one never synced.
    if (!stored && !db::is_not_found(stored.error())) co_return database_error(stored.error());
  }
  log()->info("Cloudflare development mode toggled zone_id={} enabled={}", text::log_client(call->zone_id), enabled);
  co_return ok();
}

asio::awaitable<http::Response> set_under_attack_route(http::Request& req, AppState& st) {
  auto call = switch_request<DevModeBody>(req, st);
  if (!call) co_return std::move(call.error());
  const bool enabled = call->body.enabled;
  // Switching off sets "medium" whatever the level was before, as the earlier level is neither
  // read nor stored. A body with enabled false is answered with security_level "medium".
  const std::string level = enabled ? "under_attack" : "medium";
  auto done = co_await set_security_level(call->client, call->zone_id, level);
  if (!done) co_return bad_gateway(std::move(done.error()));
  log()->info("Cloudflare Under Attack mode toggled zone_id={} enabled={}", text::log_client(call->zone_id), enabled);
  co_return json_reply(SecurityLevelAnswer{true, level});
}

asio::awaitable<http::Response> set_zone_paused_route(http::Request& req, AppState& st) {
  auto call = switch_request<PauseBody>(req, st);
  if (!call) co_return std::move(call.error());
  const bool paused = call->body.paused;
  auto done = co_await set_zone_paused(call->client, call->zone_id, paused);
  if (!done) co_return bad_gateway(std::move(done.error()));
  auto zone = co_await find_zone(st.db, call->zone_id);
  if (!zone) co_return database_error(zone.error());
  if (*zone) {
    (*zone)->paused = paused;
    (*zone)->updated_at = now_utc();
    // Writes the pause flag and the time only, so a development mode changed by another request
    // since the read is not overwritten. A row deleted since then is accepted, as in the
    // development mode route.
    auto stored = co_await store_paused(st.db, **zone);
    if (!stored && !db::is_not_found(stored.error())) co_return database_error(stored.error());
  }
  log()->info("Cloudflare zone pause toggled zone_id={} paused={}", text::log_client(call->zone_id), paused);
  co_return ok();
}

asio::awaitable<http::Response> get_zone_details(http::Request& req, AppState& st) {
  auto caller = caller_and_zone(req);
  if (!caller) co_return api::rejection(caller.error());
  auto row = co_await find_zone(st.db, caller->zone_id);
  if (!row) co_return database_error(row.error());
  if (!*row) co_return api::not_found("Zone not found. Run sync first.");
  auto linked = co_await linked_servers(st, caller->ctx, caller->zone_id);
  if (!linked) co_return database_error(linked.error());
  // Taken now because the list is moved into the reply two lines down, while match_reason needs
  // the count at the end.
  const std::size_t linked_count = linked->size();
  ZoneDetails details;
  details.zone = zone_with_servers(**row, std::move(*linked));
  // Asked for only after the database reads, so an unknown zone gives 404 even when Cloudflare is
  // not configured.
  auto client = configured_cloudflare_client(st);
  if (!client) co_return not_configured();

  auto records = co_await list_dns_records(*client, caller->zone_id);
  if (records) {
    for (const auto& r : *records) details.dns_records.push_back(DnsRecordSummary{r.type_, r.name, r.content});
    details.zone_ips = distinct_addresses(*records);
  } else {
    // A failed DNS read does not fail the route: its text goes into the reply, and the records and
    // zone addresses stay empty.
    details.dns_error = std::move(records.error());
  }
  auto servers = co_await db::list_all_servers(st.db, std::nullopt);
  if (!servers) co_return database_error(servers.error());
  for (const auto& s : *servers) {
    // Comes before the matching, so a server the caller may not see does not show up as a
    // candidate or influence the reason.
    if (!may_see(caller->ctx, s)) continue;
    if (auto candidate = match_candidate(details.zone_ips, s)) details.match_candidates.push_back(std::move(*candidate));
  }
  // Must follow the loop, since it judges the finished candidate list together with the DNS
  // outcome and the link count.
  details.match_reason = match_reason(details.dns_error.has_value(), linked_count, details.match_candidates);
  co_return json_reply(details);
}

asio::awaitable<http::Response> get_zone_analytics(http::Request& req, AppState& st) {
  auto caller = caller_and_zone(req);
  if (!caller) co_return api::rejection(caller.error());
  auto query = http::query<AnalyticsQuery>(req.query);
  if (!query) co_return api::rejection(query.error());
  auto client = configured_cloudflare_client(st);
  if (!client) co_return not_configured();

  // Cuts the time to its UTC day: 17:42 becomes the same day without a time. Both ends of the
  // range are resolved against this one value, so they cannot straddle midnight.
  const Date today = std::chrono::floor<std::chrono::days>(now_utc());
  AnalyticsRequest body{std::string(kAnalyticsQuery),
                        {caller->zone_id, resolve_analytics_date(query->since.value_or("-30d"), today, today - std::chrono::days{30}),
                         resolve_analytics_date(query->until.value_or("now"), today, today)}};
  // The path is appended to the v4 base, giving /client/v4/graphql. A GraphQL answer lacks the
  // usual envelope, so this goes through send_raw and is read here instead of by request_one.
  CfCall call{"POST", "/graphql", {}, json::write(body)};
  auto answer = co_await send_raw(*client, std::move(call), "Cloudflare GraphQL request failed: ");
  if (!answer) co_return bad_gateway(std::move(answer.error()));
  auto value = json::read<boost::json::value>(*answer);
  if (!value) co_return bad_gateway("Failed to parse GraphQL response: " + value.error().message());
  // send_raw returns the body whatever the HTTP status, so an error reported by Cloudflare in
  // valid JSON has to be recognised here; it becomes a 502.
  auto totals = read_analytics_answer(*value);
  if (!totals) co_return bad_gateway(std::move(totals.error()));
  co_return json_reply(AnalyticsResponse{std::move(*totals)});
}

}  // namespace quorindale::cloudflare
