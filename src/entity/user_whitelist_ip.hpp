#pragma once
// An address of a user that every firewall plan admits.
// JSON form: written directly, every column as a key in column order; an absent label is null.
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct UserWhitelistIp {
  static constexpr std::string_view kTable = "user_whitelist_ips";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;
  Uuid user_id;
  std::string ip_address;
  std::optional<std::string> label;
  Timestamp created_at;
};

BOOST_DESCRIBE_STRUCT(UserWhitelistIp, (), (id, user_id, ip_address, label, created_at))

}  // namespace quorindale::entity
