#pragma once
// A bouncer copied from a CrowdSec local API; unique by name per CrowdSec server.
// `server_id` is the crowdsec_servers row the copy came from, not a managed server.
// Never written as JSON by itself: handlers answer with views of their own.
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct CrowdsecBouncer {
  static constexpr std::string_view kTable = "crowdsec_bouncers";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;
  Uuid server_id;
  std::optional<std::int64_t> lapi_id;
  std::string name;
  std::optional<bool> revoked;
  std::optional<std::string> ip_address;
  std::optional<std::string> bouncer_type;
  std::optional<std::string> version;
  std::optional<Timestamp> last_pull;
  std::optional<std::string> auth_type;
  std::optional<Timestamp> created_at_remote;
  Timestamp fetched_at;
};

BOOST_DESCRIBE_STRUCT(CrowdsecBouncer, (), (id, server_id, lapi_id, name, revoked, ip_address,
    bouncer_type, version, last_pull, auth_type, created_at_remote, fetched_at))

}  // namespace quorindale::entity
