#pragma once
// The statements of the Cloudflare routes, over the local zone rows and the zone-to-server links.
// Every failure is the database error, unchanged; each statement is committed on its own.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "entity/cloudflare_zone.hpp"
#include "entity/cloudflare_zone_server.hpp"

namespace quorindale::cloudflare {

// The row of a Cloudflare zone identifier.
boost::asio::awaitable<Result<std::optional<entity::CloudflareZone>>> find_zone(const db::Db& db,
                                                                               const std::string& zone_id);
// Every row, by name.
boost::asio::awaitable<Result<std::vector<entity::CloudflareZone>>> list_zone_rows(const db::Db& db);
boost::asio::awaitable<Result<entity::CloudflareZone>> insert_zone(const db::Db& db,
                                                                  const entity::CloudflareZone& row);
// Writes name, status, paused, development_mode, plan and updated_at.
boost::asio::awaitable<Result<entity::CloudflareZone>> rewrite_zone(const db::Db& db,
                                                                   const entity::CloudflareZone& row);
// Writes development_mode (or paused) and updated_at only.
boost::asio::awaitable<Result<entity::CloudflareZone>> store_development_mode(const db::Db& db,
                                                                             const entity::CloudflareZone& row);
boost::asio::awaitable<Result<entity::CloudflareZone>> store_paused(const db::Db& db,
                                                                   const entity::CloudflareZone& row);
// Removes the rows of every zone not named; links are kept.
boost::asio::awaitable<Result<std::uint64_t>> delete_zones_except(const db::Db& db,
                                                                  const std::vector<std::string>& zone_ids);

// The links of one zone, or of one server, in database order.
boost::asio::awaitable<Result<std::vector<entity::CloudflareZoneServer>>> links_of_zone(const db::Db& db,
                                                                                       const std::string& zone_id);
boost::asio::awaitable<Result<std::vector<entity::CloudflareZoneServer>>> links_of_server(const db::Db& db,
                                                                                         Uuid server_id);
boost::asio::awaitable<Result<std::optional<entity::CloudflareZoneServer>>> find_link(const db::Db& db,
                                                                                     const std::string& zone_id,
                                                                                     Uuid server_id);
boost::asio::awaitable<Result<entity::CloudflareZoneServer>> insert_link(const db::Db& db,
                                                                        const entity::CloudflareZoneServer& row);
boost::asio::awaitable<Result<std::uint64_t>> delete_link(const db::Db& db, const std::string& zone_id,
                                                          Uuid server_id);

}  // namespace quorindale::cloudflare
