#pragma once
// A user's membership of an organisation, with its role.
// Never written as JSON by itself: handlers answer with views of their own.
#include <boost/describe.hpp>
#include <string>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct UserOrganizationMembership {
  static constexpr std::string_view kTable = "user_organization_memberships";
  static constexpr std::string_view kPrimaryKey[] = {"id"};
  // The only values the table's check constraint admits for `role`.
  static constexpr std::string_view kRoleAdmin = "admin";
  static constexpr std::string_view kRoleEditor = "editor";
  static constexpr std::string_view kRoleViewer = "viewer";

  Uuid id;
  Uuid user_id;
  Uuid organization_id;
  std::string role;  // one of kRoleAdmin, kRoleEditor, kRoleViewer
  Timestamp created_at;
};

BOOST_DESCRIBE_STRUCT(UserOrganizationMembership, (), (id, user_id, organization_id, role,
    created_at))

}  // namespace quorindale::entity
