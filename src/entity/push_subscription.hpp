#pragma once
// A browser push subscription.
// Never written as JSON by itself: handlers answer with views of their own.
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct PushSubscription {
  static constexpr std::string_view kTable = "push_subscriptions";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;
  std::optional<Uuid> organization_id;
  std::optional<std::string> user_agent;
  std::string endpoint;
  std::string p256dh;
  std::string auth;
  Timestamp created_at;
  std::optional<Uuid> user_id;  // who subscribed; only that user removes it
};

BOOST_DESCRIBE_STRUCT(PushSubscription, (), (id, organization_id, user_agent, endpoint, p256dh,
    auth, created_at, user_id))

}  // namespace quorindale::entity
