#pragma once
// Narrows a membership to single servers or server groups; a membership without
// scope rows covers every server of its organisation.
// Never written as JSON by itself: handlers answer with views of their own.
#include <boost/describe.hpp>
#include <string>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct UserResourceScope {
  static constexpr std::string_view kTable = "user_resource_scopes";
  static constexpr std::string_view kPrimaryKey[] = {"id"};
  // The only values the table's check constraint admits for `scope_type`.
  static constexpr std::string_view kScopeServer = "server";
  static constexpr std::string_view kScopeServerGroup = "server_group";

  Uuid id;
  Uuid membership_id;
  std::string scope_type;  // kScopeServer or kScopeServerGroup
  Uuid resource_id;  // a server or a server group, as scope_type says
  Timestamp created_at;
};

BOOST_DESCRIBE_STRUCT(UserResourceScope, (), (id, membership_id, scope_type, resource_id,
    created_at))

}  // namespace quorindale::entity
