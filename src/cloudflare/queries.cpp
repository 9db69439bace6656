/*
 * Reads and writes the stored zones and their links to servers, mostly through typed filters and
 * column lists, with one hand-written statement for the bulk deletion. Zones are looked up by
 * Cloudflare's identifier, and links pair that identifier with a server's own. Errors are passed
 * up in the result for the routes to answer.
 */
#include "cloudflare/queries.hpp"

#include "db/entity.hpp"

namespace quorindale::cloudflare {

namespace asio = boost::asio;
using entity::CloudflareZone;
using entity::CloudflareZoneServer;

// An unknown zone is an empty optional inside a successful result, so callers test twice: first
// for a database error, then for a missing row.
asio::awaitable<Result<std::optional<CloudflareZone>>> find_zone(const db::Db& db, const std::string& zone_id) {
  db::Filter<CloudflareZone> f;
  f.eq(&CloudflareZone::zone_id, zone_id);
  co_return co_await db::select_one(db, f);
}

asio::awaitable<Result<std::vector<CloudflareZone>>> list_zone_rows(const db::Db& db) {
  db::Filter<CloudflareZone> f;
  f.order_by(&CloudflareZone::name);
  co_return co_await db::select_all(db, f);
}

asio::awaitable<Result<CloudflareZone>> insert_zone(const db::Db& db, const CloudflareZone& row) {
  co_return co_await db::insert(db, row);
}

asio::awaitable<Result<CloudflareZone>> rewrite_zone(const db::Db& db, const CloudflareZone& row) {
  // Only these columns are written; the zone identifier is left out because it names the zone.
  // Callers recognise a row that has vanished by testing the error with db::is_not_found.
  auto changed = db::columns(&CloudflareZone::name, &CloudflareZone::status, &CloudflareZone::paused,
                             &CloudflareZone::development_mode, &CloudflareZone::plan, &CloudflareZone::updated_at);
  co_return co_await db::update(db, row, changed);
}

asio::awaitable<Result<CloudflareZone>> store_development_mode(const db::Db& db, const CloudflareZone& row) {
  // Kept narrower than rewrite_zone so that a switch does not write back a stale name, status or
  // pause flag from its earlier read.
  auto changed = db::columns(&CloudflareZone::development_mode, &CloudflareZone::updated_at);
  co_return co_await db::update(db, row, changed);
}

asio::awaitable<Result<CloudflareZone>> store_paused(const db::Db& db, const CloudflareZone& row) {
  auto changed = db::columns(&CloudflareZone::paused, &CloudflareZone::updated_at);
  co_return co_await db::update(db, row, changed);
}

asio::awaitable<Result<std::uint64_t>> delete_zones_except(const db::Db& db, const std::vector<std::string>& zone_ids) {
  // The identifiers are bound as one text array, whatever their number. With a, b and c stored and
  // a and c passed, b is deleted; an empty list deletes every row, so sync_zones does not call
  // this with one.
  db::Params params(zone_ids);
  co_return co_await db::execute(db, "DELETE FROM cloudflare_zones WHERE NOT (zone_id = ANY($1::text[]))", params);
}

asio::awaitable<Result<std::vector<CloudflareZoneServer>>> links_of_zone(const db::Db& db, const std::string& zone_id) {
  db::Filter<CloudflareZoneServer> f;
  f.eq(&CloudflareZoneServer::zone_id, zone_id);
  co_return co_await db::select_all(db, f);
}

asio::awaitable<Result<std::vector<CloudflareZoneServer>>> links_of_server(const db::Db& db, Uuid server_id) {
  db::Filter<CloudflareZoneServer> f;
  f.eq(&CloudflareZoneServer::server_id, server_id);
  co_return co_await db::select_all(db, f);
}

asio::awaitable<Result<std::optional<CloudflareZoneServer>>> find_link(const db::Db& db, const std::string& zone_id,
                                                                      Uuid server_id) {
  db::Filter<CloudflareZoneServer> f;
  f.eq(&CloudflareZoneServer::zone_id, zone_id).eq(&CloudflareZoneServer::server_id, server_id);
  co_return co_await db::select_one(db, f);
}

asio::awaitable<Result<CloudflareZoneServer>> insert_link(const db::Db& db, const CloudflareZoneServer& row) {
  co_return co_await db::insert(db, row);
}

asio::awaitable<Result<std::uint64_t>> delete_link(const db::Db& db, const std::string& zone_id, Uuid server_id) {
  db::Filter<CloudflareZoneServer> f;
  // Both conditions are needed: the zone alone would remove all its links, the server alone its
  // links to other zones.
  f.eq(&CloudflareZoneServer::zone_id, zone_id).eq(&CloudflareZoneServer::server_id, server_id);
  co_return co_await db::delete_where(db, f);
}

}  // namespace quorindale::cloudflare
