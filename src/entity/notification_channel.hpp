#pragma once
// A channel that notifications go out through (e-mail, push, webhook, ...).
// JSON form: written directly, every column as a key in column order; `config` is embedded as JSON.
#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct NotificationChannel {
  static constexpr std::string_view kTable = "notification_channels";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;
  std::optional<Uuid> organization_id;
  std::string name;
  std::string channel_type;
  boost::json::value config;  // shape depends on channel_type; checked by the channel code
  bool enabled{};
  Timestamp created_at;
};

BOOST_DESCRIBE_STRUCT(NotificationChannel, (), (id, organization_id, name, channel_type, config,
    enabled, created_at))

}  // namespace quorindale::entity
