#pragma once
// A host name that a server's nginx reports, one row per server and name.
// The key is a serial the database assigns: inserts leave `id` out and read it back.
// Never written as JSON by itself: handlers answer with views of their own.
#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct NginxHostname {
  static constexpr std::string_view kTable = "nginx_hostname";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  std::int32_t id{};  // assigned by the database (serial)
  Uuid server_id;
  std::string hostname;
  Timestamp last_seen;  // reads back at offset +00:00: held as the UTC instant
};

BOOST_DESCRIBE_STRUCT(NginxHostname, (), (id, server_id, hostname, last_seen))

}  // namespace quorindale::entity
