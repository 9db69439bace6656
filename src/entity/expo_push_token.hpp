#pragma once
// The push token of one mobile device.
// Never written as JSON by itself: handlers answer with views of their own.
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct ExpoPushToken {
  static constexpr std::string_view kTable = "expo_push_tokens";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;
  std::string token;
  std::optional<Uuid> user_id;
  std::optional<std::string> device_name;
  std::optional<std::string> platform;
  bool enabled{};
  Timestamp created_at;
  std::optional<Timestamp> last_used_at;
};

BOOST_DESCRIBE_STRUCT(ExpoPushToken, (), (id, token, user_id, device_name, platform, enabled,
    created_at, last_used_at))

}  // namespace quorindale::entity
