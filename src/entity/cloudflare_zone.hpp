#pragma once
// Local mirror of one Cloudflare zone.
// Never written as JSON by itself: handlers answer with views of their own.
#include <boost/describe.hpp>
#include <string>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct CloudflareZone {
  static constexpr std::string_view kTable = "cloudflare_zones";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;
  std::string zone_id;  // the zone's identifier at Cloudflare
  std::string name;
  std::string status;
  bool paused{};
  bool development_mode{};
  std::string plan;
  Timestamp created_at;  // reads back at offset +00:00: held as the UTC instant
  Timestamp updated_at;  // reads back at offset +00:00: held as the UTC instant
};

BOOST_DESCRIBE_STRUCT(CloudflareZone, (), (id, zone_id, name, status, paused, development_mode,
    plan, created_at, updated_at))

}  // namespace quorindale::entity
