#pragma once
// Link of a Cloudflare zone to a managed server. The link is by Cloudflare's zone
// identifier, not by the local zone row, and is not checked.
// Never written as JSON by itself: handlers answer with views of their own.
#include <boost/describe.hpp>
#include <string>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct CloudflareZoneServer {
  static constexpr std::string_view kTable = "cloudflare_zone_servers";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;
  std::string zone_id;
  Uuid server_id;
  Timestamp created_at;  // reads back at offset +00:00: held as the UTC instant
};

BOOST_DESCRIBE_STRUCT(CloudflareZoneServer, (), (id, zone_id, server_id, created_at))

}  // namespace quorindale::entity
