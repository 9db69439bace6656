#pragma once
// Link of one alert rule to one notification channel; the pair is the key.
// Never written as JSON by itself: handlers answer with views of their own.
#include <boost/describe.hpp>
#include <string_view>
#include "core/uuid.hpp"

namespace quorindale::entity {

struct AlertRuleChannel {
  static constexpr std::string_view kTable = "alert_rule_channels";
  static constexpr std::string_view kPrimaryKey[] = {"rule_id", "channel_id"};

  Uuid rule_id;
  Uuid channel_id;
};

BOOST_DESCRIBE_STRUCT(AlertRuleChannel, (), (rule_id, channel_id))

}  // namespace quorindale::entity
